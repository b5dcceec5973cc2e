import { useState } from 'react'
import { Check, ChevronDown, ChevronRight, Copy } from 'lucide-react'
import { Badge } from '@/components/ui/badge'
import { Button } from '@/components/ui/button'
import { cn } from '@/lib/utils'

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

export function Hl7SegmentViewer({ content }: { content: string }) {
  const segments = parseSegments(content)
  const [open, setOpen] = useState<Set<number>>(() => new Set([0]))
  const [copied, setCopied] = useState(false)

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(content)
      setCopied(true)
      setTimeout(() => setCopied(false), 2000)
    } catch (error) {
      console.error('Failed to copy:', error)
    }
  }

  const toggle = (i: number) =>
    setOpen((prev) => {
      const next = new Set(prev)
      if (next.has(i)) next.delete(i)
      else next.add(i)
      return next
    })

  if (segments.length === 0) {
    return (
      <div className="text-muted-foreground rounded-lg border border-dashed p-6 text-center text-sm">No HL7 content to display</div>
    )
  }

  return (
    <div className="space-y-2">
      <div className="flex items-center justify-between">
        <span className="text-muted-foreground text-sm" data-testid="segment-count">
          {segments.length} {segments.length === 1 ? 'segment' : 'segments'}
        </span>
        <Button variant="outline" size="sm" onClick={() => void copy()}>
          {copied ? <Check /> : <Copy />}
          {copied ? 'Copied' : 'Copy'}
        </Button>
      </div>
      <div className="divide-y rounded-lg border">
        {segments.map((segment, i) => {
          const isOpen = open.has(i)
          const badge = badgeFor(segment.name)
          return (
            <div key={i} data-testid="hl7-segment">
              <button
                type="button"
                aria-expanded={isOpen}
                className="flex w-full cursor-pointer items-center gap-2 px-3 py-2 text-left hover:bg-gray-50"
                onClick={() => toggle(i)}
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
                      {field === '' ? <em className={cn('text-muted-foreground')}>(empty)</em> : field}
                    </div>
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
