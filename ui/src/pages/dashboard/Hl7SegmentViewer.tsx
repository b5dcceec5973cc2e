import { memo, useCallback, useId, useLayoutEffect, useMemo, useRef, useState } from 'react'
import { defaultRangeExtractor, useVirtualizer } from '@tanstack/react-virtual'
import { Check, ChevronDown, ChevronRight, Copy } from 'lucide-react'
import { Badge } from '@/components/ui/badge'
import { Button } from '@/components/ui/button'
import { cn } from '@/lib/utils'
import { useScrollViewport } from '@/shared/scroll-area'

export interface Hl7Segment {
  name: string
  fields: string[]
  rawContent: string
}

// One segment per line; a line ends at CR, LF or CR LF, and blank lines are
// dropped. The fields are the texts between the "|" after the name, so an
// MSH segment's first field is its encoding characters.
export function parseSegments(content: string): Hl7Segment[] {
  return content
    .split(/\r\n|\r|\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const parts = line.split('|')
      return { name: parts[0], fields: parts.slice(1), rawContent: line }
    })
}

function badgeFor(name: string) {
  if (name === 'MSH') return { variant: 'default' as const, className: 'font-bold' }
  if (name === 'PID' || name === 'PV1') return { variant: 'secondary' as const, className: '' }
  return { variant: 'outline' as const, className: '' }
}

// The height of a closed row with its separator. Only the first guess for a
// row not drawn yet: every drawn row is measured, an open one included.
const CLOSED_ROW_HEIGHT = 39
// Rows drawn beyond each edge of the view, so that Tab reaches the next row
// before the list has followed the scroll.
const OVERSCAN = 8

export function Hl7SegmentViewer({ content }: { content: string }) {
  const segments = useMemo(() => parseSegments(content), [content])
  const [open, setOpen] = useState<Set<number>>(() => new Set([0]))
  const [copied, setCopied] = useState(false)
  const countId = useId()

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(content)
      setCopied(true)
      setTimeout(() => setCopied(false), 2000)
    } catch (error) {
      console.error('Failed to copy:', error)
    }
  }

  const toggle = useCallback(
    (i: number) =>
      setOpen((prev) => {
        const next = new Set(prev)
        if (next.has(i)) next.delete(i)
        else next.add(i)
        return next
      }),
    [],
  )

  if (segments.length === 0) {
    return (
      <div className="text-muted-foreground rounded-lg border border-dashed p-6 text-center text-sm">No HL7 content to display</div>
    )
  }

  return (
    <div className="space-y-2">
      <div className="flex items-center justify-between">
        <span id={countId} className="text-muted-foreground text-sm" data-testid="segment-count">
          {segments.length} {segments.length === 1 ? 'segment' : 'segments'}
        </span>
        <Button variant="outline" size="sm" onClick={() => void copy()}>
          {copied ? <Check /> : <Copy />}
          {copied ? 'Copied' : 'Copy'}
        </Button>
      </div>
      <SegmentList segments={segments} open={open} onToggle={toggle} labelledBy={countId} />
    </div>
  )
}

// The bordered list draws only the rows in view of the scroll area it sits in
// (the dialog's) and a few beyond. Drawing every row of a lab batch of 20,000
// segments built some 120,000 elements and then laid them all out, which held
// the page for many seconds; now a batch costs about one screenful. Rows are
// measured once drawn, so an open segment takes the height of its fields.
// Outside a scroll area the list scrolls by itself.
function SegmentList({
  segments,
  open,
  onToggle,
  labelledBy,
}: {
  segments: Hl7Segment[]
  open: Set<number>
  onToggle: (i: number) => void
  labelledBy: string
}) {
  const viewport = useScrollViewport()
  const box = useRef<HTMLDivElement>(null)
  const list = useRef<HTMLDivElement>(null)
  // Where the list starts inside the scrolled content: below the metadata in
  // the dialog, at 0 when the list scrolls by itself.
  const [margin, setMargin] = useState(0)
  // The row holding the keyboard focus and its two neighbours stay drawn when
  // scrolled out of view, so that Tab and Shift+Tab go on from there.
  const focused = useRef<number | null>(null)
  const scrollElement = useCallback(() => viewport?.current ?? box.current, [viewport])

  const virtualizer = useVirtualizer({
    count: segments.length,
    getScrollElement: scrollElement,
    estimateSize: () => CLOSED_ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: margin,
    rangeExtractor: (range) => {
      const rows = defaultRangeExtractor(range)
      const f = focused.current
      if (f === null) return rows
      const kept = [f - 1, f, f + 1].filter((i) => i >= 0 && i < range.count && !rows.includes(i))
      return kept.length === 0 ? rows : [...rows, ...kept].sort((a, b) => a - b)
    },
  })

  useLayoutEffect(() => {
    const scroller = scrollElement()
    const inner = list.current
    if (!scroller || !inner) return
    const measure = () =>
      setMargin(inner.getBoundingClientRect().top - scroller.getBoundingClientRect().top - scroller.clientTop + scroller.scrollTop)
    measure()
    // What lies above the list (metadata, error) can change height with the
    // window's width.
    const observer = new ResizeObserver(measure)
    observer.observe(scroller.firstElementChild ?? scroller)
    return () => observer.disconnect()
  }, [scrollElement])

  return (
    <div ref={box} className={cn('rounded-lg border', !viewport && 'max-h-[60vh] overflow-y-auto')}>
      <div ref={list} role="list" aria-labelledby={labelledBy} className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            ref={virtualizer.measureElement}
            data-index={row.index}
            data-testid="hl7-segment"
            role="listitem"
            aria-setsize={segments.length}
            aria-posinset={row.index + 1}
            className={cn('absolute inset-x-0 top-0', row.index < segments.length - 1 && 'border-b')}
            style={{ transform: `translateY(${row.start - margin}px)` }}
            onFocus={() => (focused.current = row.index)}
            onBlur={() => (focused.current = null)}
          >
            <SegmentRow segment={segments[row.index]} index={row.index} isOpen={open.has(row.index)} onToggle={onToggle} />
          </div>
        ))}
      </div>
    </div>
  )
}

const SegmentRow = memo(function SegmentRow({
  segment,
  index,
  isOpen,
  onToggle,
}: {
  segment: Hl7Segment
  index: number
  isOpen: boolean
  onToggle: (i: number) => void
}) {
  const badge = badgeFor(segment.name)
  return (
    <>
      <button
        type="button"
        aria-expanded={isOpen}
        className="flex w-full cursor-pointer items-center gap-2 px-3 py-2 text-left hover:bg-gray-50"
        onClick={() => onToggle(index)}
      >
        {isOpen ? <ChevronDown className="size-4" /> : <ChevronRight className="size-4" />}
        <Badge variant={badge.variant} className={badge.className}>
          {segment.name}
        </Badge>
        <span className="text-muted-foreground text-xs">
          {segment.fields.length} {segment.fields.length === 1 ? 'field' : 'fields'}
        </span>
      </button>
      {isOpen && (
        <div className="bg-gray-50 px-3 py-2 font-mono text-xs" data-testid="segment-detail">
          <div className="text-muted-foreground">Raw:</div>
          <div className="mb-2 break-all">{segment.rawContent}</div>
          <div className="text-muted-foreground">Fields:</div>
          {segment.fields.map((field, j) => (
            <div key={j} className="break-all">
              <span className="text-muted-foreground">{j + 1}:</span>{' '}
              {field === '' ? <em className="text-muted-foreground">(empty)</em> : field}
            </div>
          ))}
        </div>
      )}
    </>
  )
})
