import { useEffect, useState } from 'react'
import { AlertCircle, Clock, RefreshCw, X } from 'lucide-react'
import { Badge } from '@/components/ui/badge'
import { Button } from '@/components/ui/button'
import { failureText, getJson, type QueuedMessage } from '@/shared/api'
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/shared/dialog'
import { ScrollArea } from '@/shared/scroll-area'
import { useApiBaseUrl } from '@/shared/useApiBaseUrl'
import { Hl7SegmentViewer } from './Hl7SegmentViewer'
import { formatLongTime, nextRetryEstimate, stateBadge } from './format'

export interface MessageDetailsDialogProps {
  messageId: string | null
  open: boolean
  onOpenChange: (open: boolean) => void
  apiUrl?: string
  onRetry: (id: string) => void
  onCancel: (id: string) => void
  isRetrying: boolean
  isCancelling: boolean
}

export function MessageDetailsDialog({
  messageId,
  open,
  onOpenChange,
  apiUrl = '/api/messages',
  onRetry,
  onCancel,
  isRetrying,
  isCancelling,
}: MessageDetailsDialogProps) {
  const base = useApiBaseUrl()
  const [message, setMessage] = useState<QueuedMessage | null>(null)
  const [loading, setLoading] = useState(false)
  const [error, setError] = useState<string | null>(null)

  useEffect(() => {
    if (!open) {
      setMessage(null)
      setError(null)
      return
    }
    if (messageId === null || base === null) return
    let live = true
    setLoading(true)
    getJson<QueuedMessage>(`${base}${apiUrl}/${encodeURIComponent(messageId)}`)
      .then((body) => {
        if (live) {
          setMessage(body)
          setError(null)
        }
      })
      .catch((e: unknown) => {
        if (live) setError(failureText(e, 'Failed to fetch message details'))
      })
      .finally(() => {
        if (live) setLoading(false)
      })
    return () => {
      live = false
    }
  }, [open, messageId, base, apiUrl])

  const state = message?.state.toLowerCase() ?? ''
  const badge = message ? stateBadge(message.state) : null

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent wide data-testid="message-details">
        <DialogHeader>
          <DialogTitle>Message Details</DialogTitle>
          <DialogDescription>Message ID: {messageId}</DialogDescription>
        </DialogHeader>
        <ScrollArea className="max-h-[60vh] pr-3">
          {loading || (message === null && error === null) ? (
            <p className="text-muted-foreground py-6 text-center text-sm">Loading message details...</p>
          ) : error !== null ? (
            <div className="flex items-center gap-2 rounded-lg border border-red-500 bg-red-50 p-4 text-sm text-red-600">
              <AlertCircle className="size-4" />
              {error}
            </div>
          ) : message && badge ? (
            <div className="space-y-4">
              <div>
                <h3 className="mb-2 font-semibold">Metadata</h3>
                <div className="grid grid-cols-2 gap-3 text-sm">
                  <div>
                    <div className="text-muted-foreground">Status</div>
                    <Badge variant={badge.variant}>{badge.label}</Badge>
                  </div>
                  <div>
                    <div className="text-muted-foreground">Source</div>
                    <div>{message.source?.details ?? ''}</div>
                  </div>
                  <div>
                    <div className="text-muted-foreground">Created</div>
                    <div>{formatLongTime(message.created_at)}</div>
                  </div>
                  <div>
                    <div className="text-muted-foreground">Updated</div>
                    <div>{formatLongTime(message.updated_at)}</div>
                  </div>
                  <div>
                    <div className="text-muted-foreground">Attempts</div>
                    <div>
                      {message.attempts} / {message.max_attempts}
                    </div>
                  </div>
                  {state === 'retrying' && (
                    <div className="col-span-2 text-blue-600">
                      <div className="text-muted-foreground">Next Retry</div>
                      <div className="flex items-center gap-1.5">
                        <Clock className="size-4" />
                        Expected in ~{nextRetryEstimate(message.attempts)}
                      </div>
                    </div>
                  )}
                </div>
              </div>
              <hr />
              {message.last_error ? (
                <>
                  <div>
                    <h3 className="mb-2 font-semibold text-red-600">Error</h3>
                    <pre className="rounded-md bg-red-50 p-3 font-mono text-xs whitespace-pre-wrap text-red-700">
                      {message.last_error}
                    </pre>
                  </div>
                  <hr />
                </>
              ) : null}
              <div>
                <h3 className="mb-2 font-semibold">HL7 Message</h3>
                <Hl7SegmentViewer content={message.content} />
              </div>
            </div>
          ) : null}
        </ScrollArea>
        <DialogFooter>
          {message && state === 'failed' && (
            <Button onClick={() => onRetry(message.id)} disabled={isRetrying}>
              <RefreshCw className={isRetrying ? 'animate-spin' : undefined} />
              {isRetrying ? 'Retrying...' : 'Retry'}
            </Button>
          )}
          {message && (state === 'pending' || state === 'retrying') && (
            <Button variant="destructive" onClick={() => onCancel(message.id)} disabled={isCancelling}>
              <X />
              {isCancelling ? 'Cancelling...' : 'Cancel'}
            </Button>
          )}
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Close
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  )
}
