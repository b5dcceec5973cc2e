import { useState } from 'react'
import { Pencil, Plus, Trash2 } from 'lucide-react'
import { toast } from 'sonner'
import { Button } from '@/components/ui/button'
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/shared/dialog'
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from '@/shared/table'
import { newSinkId, toNumber, type SinkEntry } from '../settingsForm'
import { Field, inputClass } from './fields'

// The webhook sinks of the form: the table, "Add Sink" and the editor
// dialog. The list itself is the page's; every change goes through
// `onChange` as an update of the current list, and stays on the page until
// the configuration is saved. A secret is shown as one dot per character.
export function SinkEditor({
  sinks,
  onChange,
}: {
  sinks: SinkEntry[]
  onChange: (update: (sinks: SinkEntry[]) => SinkEntry[]) => void
}) {
  const [open, setOpen] = useState(false)
  const [editing, setEditing] = useState<SinkEntry | null>(null)
  const [url, setUrl] = useState('')
  const [secret, setSecret] = useState('')
  const [timeoutText, setTimeoutText] = useState('30')

  const reset = () => {
    setEditing(null)
    setUrl('')
    setSecret('')
    setTimeoutText('30')
  }
  const openEditor = (entry: SinkEntry | null) => {
    setEditing(entry)
    setUrl(entry?.url ?? '')
    setSecret(entry?.secret ?? '')
    setTimeoutText(String(entry?.timeout || 30))
    setOpen(true)
  }
  const submit = () => {
    if (url === '') {
      toast.error('Please enter a webhook URL')
      return
    }
    const timeout = toNumber(timeoutText)
    if (editing) {
      onChange((list) => list.map((s) => (s.id === editing.id ? { ...s, url, secret, timeout } : s)))
      toast.success('Webhook sink updated successfully')
    } else {
      onChange((list) => [...list, { id: newSinkId(), url, secret, timeout }])
      toast.success('Webhook sink added successfully')
    }
    reset()
    setOpen(false)
  }
  const remove = (id: string) => {
    onChange((list) => list.filter((s) => s.id !== id))
    toast.success('Webhook sink deleted successfully')
  }

  return (
    <>
      <div className="rounded-lg border">
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead>URL</TableHead>
              <TableHead>Secret</TableHead>
              <TableHead className="text-right">Actions</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            {sinks.length === 0 ? (
              <TableRow>
                <TableCell colSpan={3} className="text-muted-foreground py-6 text-center">
                  No webhook sinks configured
                </TableCell>
              </TableRow>
            ) : (
              sinks.map((sink) => (
                <TableRow key={sink.id} data-testid="sink-row">
                  <TableCell className="max-w-[22rem] truncate font-mono text-xs">{sink.url}</TableCell>
                  <TableCell className="font-mono text-xs">
                    {sink.secret !== '' ? '•'.repeat(sink.secret.length) : <span className="text-muted-foreground">None</span>}
                  </TableCell>
                  <TableCell className="text-right">
                    <Button variant="ghost" size="icon" aria-label={`Edit sink ${sink.url}`} onClick={() => openEditor(sink)}>
                      <Pencil />
                    </Button>
                    <Button variant="ghost" size="icon" aria-label={`Delete sink ${sink.url}`} onClick={() => remove(sink.id)}>
                      <Trash2 className="text-red-600" />
                    </Button>
                  </TableCell>
                </TableRow>
              ))
            )}
          </TableBody>
        </Table>
      </div>
      <Button variant="outline" className="w-full" onClick={() => openEditor(null)}>
        <Plus />
        Add Sink
      </Button>

      <Dialog
        open={open}
        onOpenChange={(next) => {
          setOpen(next)
          if (!next) reset()
        }}
      >
        <DialogContent>
          <DialogHeader>
            <DialogTitle>{editing ? 'Edit Webhook Sink' : 'Add Webhook Sink'}</DialogTitle>
            <DialogDescription>Configure a webhook endpoint to receive event notifications</DialogDescription>
          </DialogHeader>
          <div className="space-y-4">
            <Field id="sink-url" label="Webhook URL">
              <input id="sink-url" type="url" className={inputClass} placeholder="https://example.com/webhook" value={url} onChange={(e) => setUrl(e.target.value)} />
            </Field>
            <Field id="sink-secret" label="Secret (optional)">
              <input
                id="sink-secret"
                type="password"
                autoComplete="off"
                className={inputClass}
                placeholder="Optional secret key for Bearer token auth"
                value={secret}
                onChange={(e) => setSecret(e.target.value)}
              />
            </Field>
            <Field id="sink-timeout" label="Timeout (seconds)">
              <input id="sink-timeout" type="number" min={1} className={inputClass} placeholder="30" value={timeoutText} onChange={(e) => setTimeoutText(e.target.value)} />
            </Field>
          </div>
          <DialogFooter>
            <Button
              variant="outline"
              onClick={() => {
                setOpen(false)
                reset()
              }}
            >
              Cancel
            </Button>
            <Button onClick={submit}>{editing ? 'Update Sink' : 'Add Sink'}</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  )
}
