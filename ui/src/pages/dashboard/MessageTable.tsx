import { useEffect, useState } from 'react'
import { ChevronLeft, ChevronRight } from 'lucide-react'
import { Badge } from '@/components/ui/badge'
import { Button } from '@/components/ui/button'
import { failureText, getJson, type ListResponse, type QueuedMessage } from '@/shared/api'
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/shared/select'
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from '@/shared/table'
import { useApiBaseUrl } from '@/shared/useApiBaseUrl'
import { formatShortTime, stateBadge } from './format'

const FILTERS = [
  { value: 'all', label: 'All Messages' },
  { value: 'pending', label: 'Pending' },
  { value: 'processing', label: 'Processing' },
  { value: 'retrying', label: 'Retrying' },
  { value: 'completed', label: 'Completed' },
  { value: 'failed', label: 'Failed' },
]

// The path and query of one page: offset, limit and, unless the filter is
// "all", the state. A path that already names a state (the Failed tab) has
// no filter of its own, since the API refuses a repeated parameter.
export function messagesQuery(apiUrl: string, page: number, pageSize: number, filter: string): string {
  const params = new URLSearchParams()
  params.set('offset', String((page - 1) * pageSize))
  params.set('limit', String(pageSize))
  if (filter !== 'all' && !pathNamesState(apiUrl)) params.set('state', filter.toLowerCase())
  return `${apiUrl}${apiUrl.includes('?') ? '&' : '?'}${params.toString()}`
}

export function pathNamesState(apiUrl: string): boolean {
  const query = apiUrl.split('?')[1]
  return query !== undefined && new URLSearchParams(query).has('state')
}

export interface MessageTableProps {
  apiUrl: string
  pageSize?: number
  onMessageClick: (message: QueuedMessage) => void
  // Changed by the page after a successful retry or cancel: the table then
  // requests its current page again.
  reloadToken?: number
}

export function MessageTable({ apiUrl, pageSize = 20, onMessageClick, reloadToken = 0 }: MessageTableProps) {
  const base = useApiBaseUrl()
  const [page, setPage] = useState(1)
  const [filter, setFilter] = useState('all')
  const [pageCount, setPageCount] = useState(1)
  const [rows, setRows] = useState<QueuedMessage[]>([])
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState<string | null>(null)
  const showFilter = !pathNamesState(apiUrl)

  useEffect(() => {
    if (base === null) return
    let live = true
    setLoading(true)
    getJson<ListResponse>(`${base}${messagesQuery(apiUrl, page, pageSize, filter)}`)
      .then((body) => {
        if (!live) return
        setRows(body.messages ?? [])
        setPageCount(Math.ceil((body.total ?? 0) / pageSize))
        setError(null)
      })
      .catch((e: unknown) => {
        if (live) setError(failureText(e, 'Failed to fetch messages'))
      })
      .finally(() => {
        if (live) setLoading(false)
      })
    return () => {
      live = false
    }
  }, [base, apiUrl, page, pageSize, filter, reloadToken])

  if (error !== null) {
    return (
      <div data-testid="messages-error" className="rounded-lg border border-red-500 bg-red-50 p-4 text-sm text-red-600">
        {error}
      </div>
    )
  }

  return (
    <div className="space-y-3">
      <div className="flex items-center justify-between gap-2">
        {showFilter ? (
          <Select value={filter} onValueChange={setFilter}>
            <SelectTrigger className="w-[180px]" aria-label="Filter by state">
              <SelectValue placeholder="Filter by state" />
            </SelectTrigger>
            <SelectContent>
              {FILTERS.map((f) => (
                <SelectItem key={f.value} value={f.value}>
                  {f.label}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        ) : (
          <span />
        )}
        <span className="text-muted-foreground text-sm" data-testid="page-indicator">
          Page {page} of {pageCount}
        </span>
      </div>
      <div className="rounded-lg border bg-white">
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead>ID</TableHead>
              <TableHead>State</TableHead>
              <TableHead>Source</TableHead>
              <TableHead>Created</TableHead>
              <TableHead className="text-right">Attempts</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            {loading ? (
              [0, 1, 2, 3, 4].map((i) => (
                <TableRow key={i} data-testid="row-placeholder">
                  {[0, 1, 2, 3, 4].map((j) => (
                    <TableCell key={j}>
                      <div className="h-4 animate-pulse rounded bg-gray-200" />
                    </TableCell>
                  ))}
                </TableRow>
              ))
            ) : rows.length === 0 ? (
              <TableRow>
                <TableCell colSpan={5} className="text-muted-foreground py-8 text-center">
                  No messages found
                </TableCell>
              </TableRow>
            ) : (
              rows.map((m) => {
                const badge = stateBadge(m.state)
                return (
                  <TableRow
                    key={m.id}
                    data-testid="message-row"
                    className="cursor-pointer hover:bg-gray-50"
                    onClick={() => onMessageClick(m)}
                  >
                    <TableCell className="font-mono text-xs">{m.id}</TableCell>
                    <TableCell>
                      <Badge variant={badge.variant}>{badge.label}</Badge>
                    </TableCell>
                    <TableCell>{m.source?.details ?? ''}</TableCell>
                    <TableCell>{formatShortTime(m.created_at)}</TableCell>
                    <TableCell className="text-right">{m.attempts}</TableCell>
                  </TableRow>
                )
              })
            )}
          </TableBody>
        </Table>
      </div>
      <div className="flex items-center justify-between">
        <Button variant="outline" size="sm" disabled={page <= 1 || loading} onClick={() => setPage((p) => p - 1)}>
          <ChevronLeft />
          Previous
        </Button>
        <span className="text-muted-foreground text-sm">Showing {rows.length} messages</span>
        <Button variant="outline" size="sm" disabled={page >= pageCount || loading} onClick={() => setPage((p) => p + 1)}>
          Next
          <ChevronRight />
        </Button>
      </div>
    </div>
  )
}
