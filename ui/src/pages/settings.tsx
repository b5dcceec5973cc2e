import { useEffect, useRef, useState } from 'react'
import { useNavigate } from 'react-router'
import { useQueryClient } from '@tanstack/react-query'
import { LayoutDashboard, Loader2, Save } from 'lucide-react'
import { toast } from 'sonner'
import { Button } from '@/components/ui/button'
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
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/shared/select'
import { useZendraConfiguration } from '@/shared/useZendraConfiguration'
import { ResetDatabaseCard } from './settings/ResetDatabaseCard'
import { SinkEditor } from './settings/SinkEditor'
import { Field, inputClass, SettingsCard, SwitchField } from './settings/fields'
import { buildConfig, formFromConfig, initialFormValues, withoutSecrets, type FormValues, type SinkEntry } from './settingsForm'

export function SettingsPage() {
  const navigate = useNavigate()
  const queryClient = useQueryClient()
  const configuration = useZendraConfiguration()
  const [values, setValues] = useState<FormValues>(initialFormValues)
  const lastLoaded = useRef<string | null>(null)

  const [confirmSave, setConfirmSave] = useState(false)
  const [saving, setSaving] = useState(false)
  const [restartOpen, setRestartOpen] = useState(false)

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
  const updateSinks = (update: (sinks: SinkEntry[]) => SinkEntry[]) => setValues((v) => ({ ...v, sinks: update(v.sinks) }))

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
              <SinkEditor sinks={values.sinks} onChange={updateSinks} />
            </SettingsCard>

            <div className="flex justify-end">
              <Button size="lg" className="w-full sm:w-auto" disabled={saving} onClick={() => setConfirmSave(true)}>
                {saving ? <Loader2 className="animate-spin" /> : <Save />}
                {saving ? 'Saving...' : 'Save Configuration'}
              </Button>
            </div>

            <ResetDatabaseCard />
          </>
        )}
      </div>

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
    </div>
  )
}

