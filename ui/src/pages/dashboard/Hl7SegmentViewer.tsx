import { memo, useCallback, useId, useLayoutEffect, useMemo, useRef, useState } from 'react'
import { defaultRangeExtractor, useVirtualizer } from '@tanstack/react-virtual'
import { Check, ChevronDown, ChevronRight, Copy } from 'lucide-react'
import { Badge } from '@/components/ui/badge'
import { Button } from '@/components/ui/button'
import { cn } from '@/lib/utils'
import { useScrollViewport } from '@/shared/scroll-area'
import { type Hl7Fields, type Hl7Segments, ListLayout, SegmentDetail, parseSegments } from './hl7'

export { parseSegments } from './hl7'

function badgeFor(name: string) {
  if (name === 'MSH') return { variant: 'default' as const, className: 'font-bold' }
  if (name === 'PID' || name === 'PV1') return { variant: 'secondary' as const, className: '' }
  return { variant: 'outline' as const, className: '' }
}

// The height of a segment's heading without the separator under it, and of
// one line of the monospace detail block. Only first guesses for rows not
// drawn yet: every drawn row is measured.
const HEADING_HEIGHT = 38
const LINE_HEIGHT = 16
// A chunk of a long text (the raw line, a long field) is this many visual
// lines of the detail block.
const CHUNK_LINES = 32
// Characters a visual line holds until the block has been measured (and in
// a test without layout).
const DEFAULT_PER_LINE = 120
// Rows drawn beyond each edge of the view, so that Tab reaches the next row
// before the list has followed the scroll.
const OVERSCAN = 8
// Chromium and WebKit paint a scrolled box in single precision: beyond 2^24
// pixels from its top a row lands on every other pixel (rows overlap, thin
// separators vanish), and no box grows past 2^25 pixels. So the list holds a
// window of its rows of about this height at a time, which moves on as the
// view nears its end; only a huge message (a million lines of fields, or
// hundreds of thousands of segments) has more than one window.
const WINDOW_HEIGHT = 6_000_000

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

  if (segments.count === 0) {
    return (
      <div className="text-muted-foreground rounded-lg border border-dashed p-6 text-center text-sm">No HL7 content to display</div>
    )
  }

  return (
    <div className="space-y-2">
      <div className="flex items-center justify-between">
        <span id={countId} className="text-muted-foreground text-sm" data-testid="segment-count">
          {segments.count} {segments.count === 1 ? 'segment' : 'segments'}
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

// One list of rows, drawn only where they are in view of the scroll area it
// sits in (the dialog's) and a few beyond: each segment's heading, and below
// an open one its detail, cut into rows of a few fields or a few dozen lines
// of text. Drawing every segment of a lab batch of 20,000 segments, or every
// field of a header of 200,000 separators, built hundreds of thousands of
// elements and then laid them all out, which held the page for seconds to
// minutes; now any message costs about one screenful. Rows are measured once
// drawn. The rows of one segment that are drawn side by side share one list
// item, so that a segment reads as one item however much of it is drawn.
// Outside a scroll area the list scrolls by itself.
function SegmentList({
  segments,
  open,
  onToggle,
  labelledBy,
}: {
  segments: Hl7Segments
  open: Set<number>
  onToggle: (i: number) => void
  labelledBy: string
}) {
  const viewport = useScrollViewport()
  const box = useRef<HTMLDivElement>(null)
  const list = useRef<HTMLDivElement>(null)
  const probe = useRef<HTMLSpanElement>(null)
  // Where the list starts inside the scrolled content: below the metadata in
  // the dialog, at 0 when the list scrolls by itself.
  const [margin, setMargin] = useState(0)
  // The characters one visual line of the detail block holds.
  const [perLine, setPerLine] = useState(DEFAULT_PER_LINE)
  // The segment whose heading holds the keyboard focus: it and its two
  // neighbours stay drawn when scrolled out of view, so that Tab and
  // Shift+Tab go on from there.
  const focused = useRef<number | null>(null)
  const scrollElement = useCallback(() => viewport?.current ?? box.current, [viewport])

  // The fields of a segment are found once, when it is first opened; a
  // detail is built again only when the width of a line changes. Each detail
  // gets keys of its own for its rows (see ListLayout).
  const cache = useMemo(
    () => ({ fields: new Map<number, Hl7Fields>(), details: new Map<number, { detail: SegmentDetail; keyBase: number }>(), nextKey: 0 }),
    [segments],
  )
  const chunk = perLine * CHUNK_LINES
  const layout = useMemo(() => {
    const entries = []
    for (const segment of open) {
      if (segment >= segments.count) continue
      let entry = cache.details.get(segment)
      if (!entry || entry.detail.chunk !== chunk) {
        let fields = cache.fields.get(segment)
        if (!fields) {
          fields = segments.fields(segment)
          cache.fields.set(segment, fields)
        }
        const detail = new SegmentDetail(fields, chunk)
        entry = { detail, keyBase: cache.nextKey }
        cache.nextKey += detail.count + 1
        cache.details.set(segment, entry)
      }
      entries.push({ segment, ...entry })
    }
    return new ListLayout(segments, entries)
  }, [segments, open, chunk, cache])
  const layoutNow = useRef(layout)
  layoutNow.current = layout

  // The window of rows the list holds: from `first` on, as many rows as make
  // about WINDOW_HEIGHT pixels (all of them for any list but a huge one).
  const [windowStart, setWindowStart] = useState(0)
  const first = Math.min(windowStart, layout.count - 1)
  const rowHeight = useCallback(
    (i: number, measured?: { get(key: number): number | undefined }) => measured?.get(layout.key(i)) ?? layout.estimate(i, perLine, LINE_HEIGHT, HEADING_HEIGHT),
    [layout, perLine],
  )
  const end = useMemo(() => {
    let height = 0
    let i = first
    while (i < layout.count && height < WINDOW_HEIGHT) height += rowHeight(i++)
    return i
  }, [layout, first, rowHeight])

  // The virtualizer rebuilds its table of row positions whenever the key
  // function changes, so it changes only with the layout and the window.
  const itemKey = useCallback((i: number) => layout.key(first + i), [layout, first])
  const virtualizer = useVirtualizer({
    count: end - first,
    getScrollElement: scrollElement,
    getItemKey: itemKey,
    estimateSize: (i) => rowHeight(first + i),
    overscan: OVERSCAN,
    scrollMargin: margin,
    rangeExtractor: (range) => {
      const rows = defaultRangeExtractor(range)
      const f = focused.current
      if (f === null) return rows
      const kept = [f - 1, f, f + 1]
        .filter((s) => s >= 0 && s < segments.count)
        .map((s) => layoutNow.current.headerIndex(s) - first)
        .filter((i) => i >= 0 && i < range.count && !rows.includes(i))
      return kept.length === 0 ? rows : [...rows, ...kept].sort((a, b) => a - b)
    },
  })

  // Near either end of a window that is not the list's own end, the window
  // moves by half its height, and the scroll position by the height of the
  // rows it gave up or took on, so that what is in view stays in place.
  const shift = useRef<{ start: number; by: number } | null>(null)
  useLayoutEffect(() => {
    const scroller = scrollElement()
    if (!scroller) return
    if (shift.current) {
      if (shift.current.start === first) scroller.scrollTop += shift.current.by
      shift.current = null
      return
    }
    const view = scroller.clientHeight
    const offset = virtualizer.scrollOffset
    if (!view || offset === null) return
    const top = offset - margin
    const rows = virtualizer.measurementsCache
    if (end < layout.count && top + 2 * view > virtualizer.getTotalSize()) {
      // The first row that starts below half a window above the view.
      let k = 0
      while (k < rows.length - 1 && rows[k + 1].start - margin <= top - WINDOW_HEIGHT / 2) k++
      if (k === 0) return
      shift.current = { start: first + k, by: -(rows[k].start - rows[0].start) }
      setWindowStart(first + k)
    } else if (first > 0 && top < view) {
      let added = 0
      let k = first
      while (k > 0 && added < WINDOW_HEIGHT / 2) added += rowHeight(--k, virtualizer.itemSizeCache)
      shift.current = { start: k, by: added }
      setWindowStart(k)
    }
  })

  useLayoutEffect(() => {
    const scroller = scrollElement()
    const inner = list.current
    if (!scroller || !inner) return
    const measure = () => {
      setMargin(inner.getBoundingClientRect().top - scroller.getBoundingClientRect().top - scroller.clientTop + scroller.scrollTop)
      // A row of text is as wide as the list less its padding (px-3); one
      // character less than would fit, since each text row is given the
      // width of its characters and a little more (textWidth).
      const width = probe.current?.getBoundingClientRect().width ?? 0
      const available = inner.clientWidth - 24
      if (width > 0 && available > 0) setPerLine(Math.max(16, Math.floor((available - 1) / (width / PROBE.length))))
    }
    measure()
    // What lies above the list (metadata, error) can change height with the
    // window's width, and the width of a line changes with it.
    const observer = new ResizeObserver(measure)
    observer.observe(scroller.firstElementChild ?? scroller)
    observer.observe(inner)
    return () => observer.disconnect()
  }, [scrollElement])

  // The rows drawn, in runs of one segment's rows side by side.
  const runs: Array<{ key: string; segment: number; start: number; rows: Array<{ index: number; local: number }> }> = []
  let previous = -2
  for (const row of virtualizer.getVirtualItems()) {
    const { segment, local } = layout.locate(first + row.index)
    const run = runs.at(-1)
    if (run && run.segment === segment && row.index === previous + 1) run.rows.push({ index: row.index, local })
    else {
      const part = runs.filter((r) => r.segment === segment).length
      runs.push({ key: part === 0 ? `s${segment}` : `s${segment}.${part}`, segment, start: row.start, rows: [{ index: row.index, local }] })
    }
    previous = row.index
  }
  const textWidth = `calc(${perLine}ch + 0.5px)`

  return (
    <div ref={box} className={cn('rounded-lg border', !viewport && 'max-h-[60vh] overflow-y-auto')}>
      <div aria-hidden className="h-0 overflow-hidden">
        <span ref={probe} className="font-mono text-xs whitespace-pre">
          {PROBE}
        </span>
      </div>
      <div ref={list} role="list" aria-labelledby={labelledBy} className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {runs.map((run) => {
          const separated = run.segment < segments.count - 1
          const detail = layout.detail(run.segment)
          const heading = run.rows[0].local === 0 ? run.rows[0] : null
          const rows = heading ? run.rows.slice(1) : run.rows
          return (
            <div
              key={run.key}
              data-testid="hl7-segment"
              role="listitem"
              aria-setsize={segments.count}
              aria-posinset={run.segment + 1}
              className="absolute inset-x-0"
              style={{ top: run.start - margin }}
              onFocus={() => (focused.current = run.segment)}
              onBlur={() => (focused.current = null)}
            >
              {heading && (
                <div ref={virtualizer.measureElement} data-index={heading.index} className={cn(!detail && separated && 'border-b')}>
                  <SegmentHeading
                    name={segments.name(run.segment)}
                    fieldCount={segments.fieldCount(run.segment)}
                    index={run.segment}
                    isOpen={detail !== undefined}
                    onToggle={onToggle}
                  />
                </div>
              )}
              {detail && rows.length > 0 && (
                <div className="bg-gray-50 font-mono text-xs" data-testid="segment-detail">
                  {rows.map((row) => (
                    <DetailRow
                      key={layout.key(first + row.index)}
                      index={row.index}
                      detail={detail}
                      q={row.local - 1}
                      last={row.local === detail.count}
                      separated={separated}
                      textWidth={textWidth}
                      measure={virtualizer.measureElement}
                    />
                  ))}
                </div>
              )}
            </div>
          )
        })}
      </div>
    </div>
  )
}

// Measures the width of one character of the detail block.
const PROBE = '0000000000'

const SegmentHeading = memo(function SegmentHeading({
  name,
  fieldCount,
  index,
  isOpen,
  onToggle,
}: {
  name: string
  fieldCount: number
  index: number
  isOpen: boolean
  onToggle: (i: number) => void
}) {
  const badge = badgeFor(name)
  return (
    <button
      type="button"
      aria-expanded={isOpen}
      className="flex w-full cursor-pointer items-center gap-2 px-3 py-2 text-left hover:bg-gray-50"
      onClick={() => onToggle(index)}
    >
      {isOpen ? <ChevronDown className="size-4" /> : <ChevronRight className="size-4" />}
      <Badge variant={badge.variant} className={badge.className}>
        {name}
      </Badge>
      <span className="text-muted-foreground text-xs">
        {fieldCount} {fieldCount === 1 ? 'field' : 'fields'}
      </span>
    </button>
  )
})

function FieldLine({ number, value, style }: { number: number; value: string; style?: { width: string } }) {
  return (
    <div className="break-all whitespace-break-spaces" style={style}>
      <span className="text-muted-foreground">{number}:</span> {value === '' ? <em className="text-muted-foreground">(empty)</em> : value}
    </div>
  )
}

// One row of an open segment's detail: a chunk of the raw line (the first
// under "Raw:"), the "Fields:" label, a group of fields, or a chunk of one
// long field. A chunk of text is given the width of its characters, so that
// its lines break where those of the next chunk go on.
const DetailRow = memo(function DetailRow({
  index,
  detail,
  q,
  last,
  separated,
  textWidth,
  measure,
}: {
  index: number
  detail: SegmentDetail
  q: number
  last: boolean
  separated: boolean
  textWidth: string
  measure: (element: HTMLElement | null) => void
}) {
  const item = detail.item(q)
  const text = 'break-all whitespace-break-spaces'
  let body
  switch (item.kind) {
    case 'raw':
      body = (
        <>
          {item.chunk === 0 && <div className="text-muted-foreground">Raw:</div>}
          <div className={text} style={{ width: textWidth }}>
            {detail.rawText(item.chunk)}
          </div>
        </>
      )
      break
    case 'label':
      body = <div className="text-muted-foreground">Fields:</div>
      break
    case 'group': {
      const first = detail.fields.groupFirst(item.group)
      body = detail.fields.groupFields(item.group).map((value, j) => <FieldLine key={j} number={first + j + 1} value={value} />)
      break
    }
    case 'long':
      body =
        item.chunk === 0 ? (
          <FieldLine number={detail.fields.groupFirst(item.group) + 1} value={detail.longText(item.group, 0)} style={{ width: textWidth }} />
        ) : (
          <div className={text} style={{ width: textWidth }}>
            {detail.longText(item.group, item.chunk)}
          </div>
        )
      break
  }
  const top = (item.kind === 'raw' && item.chunk === 0) || item.kind === 'label'
  return (
    <div ref={measure} data-index={index} className={cn('px-3', top && 'pt-2', last && 'pb-2', last && separated && 'border-b')}>
      {body}
    </div>
  )
})
