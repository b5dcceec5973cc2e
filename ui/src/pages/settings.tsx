import { useEffect, useRef, useState, type ReactNode } from 'react'
import { useNavigate } from 'react-router'
import { useQueryClient } from '@tanstack/react-query'
import { AlertTriangle, LayoutDashboard, Loader2, Pencil, Plus, Save, Trash2 } from 'lucide-react'
import { toast } from 'sonner'
import { Button } from '@/components/ui/button'
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card'
import { errorText, invoke } from '@/lib/shell'
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '@/shared/alert-dialog'
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/shared/dialog'
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/shared/select'
import { Switch } from '@/shared/switch'
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from '@/shared/table'
import { useZendraConfiguration } from '@/shared/useZendraConfiguration'
import {
  buildConfig,
  formFromConfig,
  initialFormValues,
  newSinkId,
  toNumber,
  withoutSecrets,
  type FormValues,
  type SinkEntry,
} from './settingsForm'
import { reloadPage } from '@/lib/reload'

const inputClass =
  'h-9 w-full rounded-md border bg-white px-3 py-1 text-sm shadow-xs outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50'

function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="space-y-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      {children}
    </div>
  )
}

function SwitchField({
  id,
  label,
  help,
  checked,
  onChange,
}: {
  id: string
  label: string
  help?: string
  checked: boolean
  onChange: (v: boolean) => void
}) {
  return (
    <div className="flex items-center gap-3">
      <Switch id={id} checked={checked} onCheckedChange={onChange} />
      <div>
        <label htmlFor={id} className="cursor-pointer text-sm font-medium">
          {label}
        </label>
        {help && <p className="text-muted-foreground text-xs">{help}</p>}
      </div>
    </div>
  )
}

function SettingsCard({ title, description, children }: { title: string; description: string; children: ReactNode }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>{title}</CardTitle>
        <CardDescription>{description}</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">{children}</CardContent>
    </Card>
  )
}

export function SettingsPage() {
  const navigate = useNavigate()
  const queryClient = useQueryClient()
  const configuration = useZendraConfiguration()
  const [values, setValues] = useState<FormValues>(initialFormValues)
  const lastLoaded = useRef<string | null>(null)

  const [editorOpen, setEditorOpen] = useState(false)
  const [editing, setEditing] = useState<SinkEntry | null>(null)
  const [editorUrl, setEditorUrl] = useState('')
  const [editorSecret, setEditorSecret] = useState('')
  const [editorTimeout, setEditorTimeout] = useState('30')

  const [confirmSave, setConfirmSave] = useState(false)
  const [saving, setSaving] = useState(false)
  const [restartOpen, setRestartOpen] = useState(false)
  const [confirmReset, setConfirmReset] = useState(false)

  // The form follows the fetched configuration only when it differs from the
  // last one loaded, so a refetch of the same configuration keeps the edits.
  useEffect(() => {
    if (!configuration.data) return
    const text = JSON.stringify(configuration.data)
    if (text === lastLoaded.current) return
    lastLoaded.current = text
    setValues((current) => formFromConfig(configuration.data, current))
  }, [configuration.data])

  const set = <K extends keyof FormValues>(key: K, value: FormValues[K]) => setValues((v) => ({ ...v, [key]: value }))

  const resetEditor = () => {
    setEditing(null)
    setEditorUrl('')
    setEditorSecret('')
    setEditorTimeout('30')
  }
  const openEditor = (entry: SinkEntry | null) => {
    setEditing(entry)
    setEditorUrl(entry?.url ?? '')
    setEditorSecret(entry?.secret ?? '')
    setEditorTimeout(String(entry?.timeout || 30))
    setEditorOpen(true)
  }
  const submitEditor = () => {
    if (editorUrl === '') {
      toast.error('Please enter a webhook URL')
      return
    }
    const timeout = toNumber(editorTimeout)
    if (editing) {
      setValues((v) => ({
        ...v,
        sinks: v.sinks.map((s) => (s.id === editing.id ? { ...s, url: editorUrl, secret: editorSecret, timeout } : s)),
      }))
      toast.success('Webhook sink updated successfully')
    } else {
      setValues((v) => ({ ...v, sinks: [...v.sinks, { id: newSinkId(), url: editorUrl, secret: editorSecret, timeout }] }))
      toast.success('Webhook sink added successfully')
    }
    resetEditor()
    setEditorOpen(false)
  }
  const deleteSink = (id: string) => {
    setValues((v) => ({ ...v, sinks: v.sinks.filter((s) => s.id !== id) }))
    toast.success('Webhook sink deleted successfully')
  }

  const save = async () => {
    const config = buildConfig(values)
    console.log('Saving configuration:', withoutSecrets(config))
    setSaving(true)
    try {
      await invoke('save_zendra_configuration', { config })
      toast.success('Configuration saved successfully')
      void queryClient.invalidateQueries()
      setRestartOpen(true)
    } catch (error) {
      toast.error('Failed to save configuration', { description: errorText(error) })
    } finally {
      setSaving(false)
    }
  }

  const restart = async () => {
    try {
      await invoke('plugin:process|restart', {})
    } catch (error) {
      console.error('Failed to restart application:', error)
      toast.error('Failed to restart application', { description: 'Please restart manually' })
    }
  }

  const resetDatabase = async () => {
    try {
      await invoke('reset_zendra_database', {})
      toast.success('Database reset successfully', {
        description: 'All messages have been deleted and the service has been restarted',
      })
      setTimeout(() => reloadPage(), 1000)
    } catch (error) {
      console.error('Database reset error:', error)
      toast.error('Failed to reset database', { description: errorText(error) })
    }
  }

  return (
    <div className="min-h-screen bg-gray-50" data-testid="settings-page">
      <div className="mx-auto max-w-4xl space-y-6 p-6">
        <header className="flex items-start justify-between gap-4">
          <div>
            <h1 className="text-3xl font-bold tracking-tight">Settings</h1>
            <p className="text-muted-foreground">Configure your Zendra application</p>
          </div>
          <Button variant="outline" onClick={() => navigate('/')}>
            <LayoutDashboard />
            Dashboard
          </Button>
        </header>

        {configuration.isPending ? (
          <div className="flex justify-center py-16" role="status" aria-label="Loading configuration">
            <Loader2 className="text-muted-foreground h-8 w-8 animate-spin" />
          </div>
        ) : (
          <>
            <SettingsCard title="TCP Server Settings" description="Configure the MLLP TCP server for receiving HL7 messages">
              <div className="grid gap-4 sm:grid-cols-2">
                <Field id="tcp-host" label="Host">
                  <input id="tcp-host" className={inputClass} placeholder="0.0.0.0" value={values.tcpHost} onChange={(e) => set('tcpHost', e.target.value)} />
                </Field>
                <Field id="tcp-port" label="Port">
                  <input id="tcp-port" type="number" className={inputClass} placeholder="7700" value={values.tcpPort} onChange={(e) => set('tcpPort', e.target.value)} />
                </Field>
              </div>
              <SwitchField id="tcp-enabled" label="Enabled" checked={values.tcpEnabled} onChange={(v) => set('tcpEnabled', v)} />
            </SettingsCard>

            <SettingsCard title="API Settings" description="Configure the API server host, port and service status">
              <div className="grid gap-4 sm:grid-cols-2">
                <Field id="api-host" label="Host">
                  <input id="api-host" className={inputClass} placeholder="127.0.0.1" value={values.apiHost} onChange={(e) => set('apiHost', e.target.value)} />
                </Field>
                <Field id="api-port" label="Port">
                  <input id="api-port" type="number" className={inputClass} placeholder="7888" value={values.apiPort} onChange={(e) => set('apiPort', e.target.value)} />
                </Field>
              </div>
              <SwitchField id="api-enabled" label="Enabled" checked={values.apiEnabled} onChange={(v) => set('apiEnabled', v)} />
            </SettingsCard>

            <SettingsCard title="Worker Configuration" description="Configure worker pool size and retry behavior">
              <div className="grid gap-4 sm:grid-cols-2">
                <Field id="worker-count" label="Worker Count">
                  <input id="worker-count" type="number" min={1} className={inputClass} placeholder="4" value={values.workerCount} onChange={(e) => set('workerCount', e.target.value)} />
                </Field>
                <Field id="max-retry" label="Max Retry Attempts">
                  <input id="max-retry" type="number" min={0} className={inputClass} placeholder="10" value={values.maxAttempts} onChange={(e) => set('maxAttempts', e.target.value)} />
                </Field>
              </div>
            </SettingsCard>

            <SettingsCard title="File Watcher" description="Monitor a directory for HL7 files to process">
              <Field id="watcher-directory" label="Directory Path">
                <input
                  id="watcher-directory"
                  className={inputClass}
                  placeholder="/path/to/hl7/directory"
                  disabled={!values.watcherEnabled}
                  value={values.watcherDirectory}
                  onChange={(e) => set('watcherDirectory', e.target.value)}
                />
              </Field>
              <SwitchField id="watcher-enabled" label="Enabled" checked={values.watcherEnabled} onChange={(v) => set('watcherEnabled', v)} />
            </SettingsCard>

            <SettingsCard title="MSH Header Overrides" description="Override HL7 message header (MSH segment) fields">
              <div className="grid gap-4 sm:grid-cols-2">
                <Field id="msh-sending-app" label="Sending Application (MSH-3)">
                  <input id="msh-sending-app" className={inputClass} placeholder="Optional" value={values.sendingApplication} onChange={(e) => set('sendingApplication', e.target.value)} />
                </Field>
                <Field id="msh-sending-facility" label="Sending Facility (MSH-4)">
                  <input id="msh-sending-facility" className={inputClass} placeholder="Optional" value={values.sendingFacility} onChange={(e) => set('sendingFacility', e.target.value)} />
                </Field>
                <Field id="msh-receiving-app" label="Receiving Application (MSH-5)">
                  <input id="msh-receiving-app" className={inputClass} placeholder="Optional" value={values.receivingApplication} onChange={(e) => set('receivingApplication', e.target.value)} />
                </Field>
                <Field id="msh-receiving-facility" label="Receiving Facility (MSH-6)">
                  <input id="msh-receiving-facility" className={inputClass} placeholder="Optional" value={values.receivingFacility} onChange={(e) => set('receivingFacility', e.target.value)} />
                </Field>
                <Field id="msh-processing-id" label="Processing ID (MSH-11)">
                  <Select value={values.processingId} onValueChange={(v) => set('processingId', v)}>
                    <SelectTrigger id="msh-processing-id" className="w-full">
                      <SelectValue placeholder="None (optional)" />
                    </SelectTrigger>
                    <SelectContent>
                      <SelectItem value="P">P - Production</SelectItem>
                      <SelectItem value="T">T - Test</SelectItem>
                      <SelectItem value="D">D - Debug</SelectItem>
                    </SelectContent>
                  </Select>
                </Field>
              </div>
              <SwitchField
                id="msh-regen-timestamp"
                label="Regenerate Message Timestamp (MSH-7)"
                help="Generate new timestamp when processing message"
                checked={values.regenerateTimestamp}
                onChange={(v) => set('regenerateTimestamp', v)}
              />
              <SwitchField
                id="msh-regen-control-id"
                label="Regenerate Message Control ID (MSH-10)"
                help="Generate new control ID when processing message"
                checked={values.regenerateControlId}
                onChange={(v) => set('regenerateControlId', v)}
              />
            </SettingsCard>

            <SettingsCard title="Webhook Sinks" description="Manage webhook endpoints for event notifications">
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
                    {values.sinks.length === 0 ? (
                      <TableRow>
                        <TableCell colSpan={3} className="text-muted-foreground py-6 text-center">
                          No webhook sinks configured
                        </TableCell>
                      </TableRow>
                    ) : (
                      values.sinks.map((sink) => (
                        <TableRow key={sink.id} data-testid="sink-row">
                          <TableCell className="max-w-[22rem] truncate font-mono text-xs">{sink.url}</TableCell>
                          <TableCell className="font-mono text-xs">
                            {sink.secret !== '' ? '•'.repeat(sink.secret.length) : <span className="text-muted-foreground">None</span>}
                          </TableCell>
                          <TableCell className="text-right">
                            <Button variant="ghost" size="icon" aria-label={`Edit sink ${sink.url}`} onClick={() => openEditor(sink)}>
                              <Pencil />
                            </Button>
                            <Button variant="ghost" size="icon" aria-label={`Delete sink ${sink.url}`} onClick={() => deleteSink(sink.id)}>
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
            </SettingsCard>

            <div className="flex justify-end">
              <Button size="lg" className="w-full sm:w-auto" disabled={saving} onClick={() => setConfirmSave(true)}>
                {saving ? <Loader2 className="animate-spin" /> : <Save />}
                {saving ? 'Saving...' : 'Save Configuration'}
              </Button>
            </div>

            <Card className="border-red-500">
              <CardHeader>
                <CardTitle className="flex items-center gap-2 text-red-600">
                  <AlertTriangle className="size-5" />
                  Danger Zone
                </CardTitle>
                <CardDescription>Irreversible and destructive actions</CardDescription>
              </CardHeader>
              <CardContent>
                <div className="flex items-center justify-between gap-4">
                  <div>
                    <p className="font-medium">Reset Database</p>
                    <p className="text-muted-foreground text-sm">Delete all messages and queue data. This action cannot be undone.</p>
                  </div>
                  <Button variant="destructive" onClick={() => setConfirmReset(true)}>
                    Reset Database
                  </Button>
                </div>
              </CardContent>
            </Card>
          </>
        )}
      </div>

      <Dialog
        open={editorOpen}
        onOpenChange={(open) => {
          setEditorOpen(open)
          if (!open) resetEditor()
        }}
      >
        <DialogContent>
          <DialogHeader>
            <DialogTitle>{editing ? 'Edit Webhook Sink' : 'Add Webhook Sink'}</DialogTitle>
            <DialogDescription>Configure a webhook endpoint to receive event notifications</DialogDescription>
          </DialogHeader>
          <div className="space-y-4">
            <Field id="sink-url" label="Webhook URL">
              <input id="sink-url" type="url" className={inputClass} placeholder="https://example.com/webhook" value={editorUrl} onChange={(e) => setEditorUrl(e.target.value)} />
            </Field>
            <Field id="sink-secret" label="Secret (optional)">
              <input
                id="sink-secret"
                type="password"
                autoComplete="off"
                className={inputClass}
                placeholder="Optional secret key for Bearer token auth"
                value={editorSecret}
                onChange={(e) => setEditorSecret(e.target.value)}
              />
            </Field>
            <Field id="sink-timeout" label="Timeout (seconds)">
              <input id="sink-timeout" type="number" min={1} className={inputClass} placeholder="30" value={editorTimeout} onChange={(e) => setEditorTimeout(e.target.value)} />
            </Field>
          </div>
          <DialogFooter>
            <Button
              variant="outline"
              onClick={() => {
                setEditorOpen(false)
                resetEditor()
              }}
            >
              Cancel
            </Button>
            <Button onClick={submitEditor}>{editing ? 'Update Sink' : 'Add Sink'}</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>

      <AlertDialog open={confirmSave} onOpenChange={setConfirmSave}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Save Configuration?</AlertDialogTitle>
            <AlertDialogDescription>
              This will save your configuration changes. You will need to restart the application for the changes to take effect.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <AlertDialogAction onClick={() => void save()}>Save Configuration</AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>

      <AlertDialog open={restartOpen} onOpenChange={setRestartOpen}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Configuration Saved Successfully</AlertDialogTitle>
            <AlertDialogDescription>
              Your configuration has been saved. The application must be restarted for the changes to take effect.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Restart Later</AlertDialogCancel>
            <AlertDialogAction onClick={() => void restart()}>Restart Now</AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>

      <AlertDialog open={confirmReset} onOpenChange={setConfirmReset}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Are you absolutely sure?</AlertDialogTitle>
            <AlertDialogDescription>
              This will permanently delete all messages and queue data from the database. This action cannot be undone and all
              message history will be lost.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <AlertDialogAction destructive onClick={() => void resetDatabase()}>
              Yes, reset database
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  )
}

