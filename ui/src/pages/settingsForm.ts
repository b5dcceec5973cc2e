// The settings form's values and the configuration object the page sends.
import type { ZendraConfiguration } from '@/shared/useZendraConfiguration'

export interface SinkEntry {
  id: string
  url: string
  secret: string
  timeout: number
}

// Text fields hold what the input shows; number fields are converted when
// the configuration is built (an empty field is 0).
export interface FormValues {
  tcpHost: string
  tcpPort: string
  tcpEnabled: boolean
  apiHost: string
  apiPort: string
  apiEnabled: boolean
  workerCount: string
  maxAttempts: string
  watcherEnabled: boolean
  watcherDirectory: string
  sendingApplication: string
  sendingFacility: string
  receivingApplication: string
  receivingFacility: string
  processingId: string
  regenerateTimestamp: boolean
  regenerateControlId: boolean
  sinks: SinkEntry[]
  // The storage section as loaded, sent back unchanged so a save keeps the
  // storage settings; absent when nothing was loaded.
  lumo: Record<string, unknown> | null
  // Members of the loaded tcp, api and workers sections that the form does
  // not edit (the intake's `frame_memory_budget`, say), sent back after the
  // edited ones: the save command's reader would give a member left out its
  // default, so a save would silently undo a setting made in the file.
  kept: KeptMembers
}

export interface KeptMembers {
  tcp: Record<string, unknown>
  api: Record<string, unknown>
  workers: Record<string, unknown>
}

export const initialFormValues: FormValues = {
  tcpHost: '0.0.0.0',
  tcpPort: '7700',
  tcpEnabled: true,
  apiHost: '127.0.0.1',
  apiPort: '7888',
  apiEnabled: true,
  workerCount: '4',
  maxAttempts: '10',
  watcherEnabled: false,
  watcherDirectory: '',
  sendingApplication: '',
  sendingFacility: '',
  receivingApplication: '',
  receivingFacility: '',
  processingId: '',
  regenerateTimestamp: false,
  regenerateControlId: false,
  sinks: [],
  lumo: null,
  kept: { tcp: {}, api: {}, workers: {} },
}

export function toNumber(text: string): number {
  const n = Number(text)
  return text.trim() === '' || Number.isNaN(n) ? 0 : n
}

export function newSinkId(): string {
  return Math.random().toString(36).substring(2, 11)
}

const str = (v: unknown, fallback: string) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : fallback)
const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback)

// The members of a loaded section other than the ones the form edits.
function otherMembers(section: object, edited: string[]): Record<string, unknown> {
  return Object.fromEntries(Object.entries(section).filter(([key]) => !edited.includes(key)))
}

// Lays a loaded configuration over the current values. A section that the
// reply leaves out (external mode has no api or workers) keeps the values
// the form already holds.
export function formFromConfig(config: ZendraConfiguration, current: FormValues): FormValues {
  const next: FormValues = { ...current }
  if (config.tcp) {
    next.tcpHost = str(config.tcp.host, current.tcpHost)
    next.tcpPort = str(config.tcp.port, current.tcpPort)
    next.tcpEnabled = bool(config.tcp.enabled, current.tcpEnabled)
    next.kept = { ...next.kept, tcp: otherMembers(config.tcp, ['host', 'port', 'enabled']) }
  }
  if (config.api) {
    next.apiHost = str(config.api.host, current.apiHost)
    next.apiPort = str(config.api.port, current.apiPort)
    next.apiEnabled = bool(config.api.enabled, current.apiEnabled)
    next.kept = { ...next.kept, api: otherMembers(config.api, ['host', 'port', 'enabled']) }
  }
  if (config.workers) {
    next.workerCount = str(config.workers.count, current.workerCount)
    next.maxAttempts = str(config.workers.max_attempts, current.maxAttempts)
    next.kept = { ...next.kept, workers: otherMembers(config.workers, ['count', 'max_attempts']) }
  }
  if (config.watcher) {
    next.watcherEnabled = bool(config.watcher.enabled, current.watcherEnabled)
    next.watcherDirectory = str(config.watcher.directory, '')
  }
  const msh = config.msh_overrides
  if (msh !== null && msh !== undefined) {
    next.sendingApplication = str(msh.sending_application, '')
    next.sendingFacility = str(msh.sending_facility, '')
    next.receivingApplication = str(msh.receiving_application, '')
    next.receivingFacility = str(msh.receiving_facility, '')
    next.processingId = str(msh.processing_id, '')
    next.regenerateTimestamp = bool(msh.regenerate_timestamp, false)
    next.regenerateControlId = bool(msh.regenerate_control_id, false)
  }
  if (Array.isArray(config.sinks) && config.sinks.length > 0) {
    next.sinks = config.sinks.map((sink, i) => ({
      id: `sink-${i}`,
      url: str(sink.url, ''),
      secret: str(sink.secret, ''),
      timeout: typeof sink.timeout === 'number' && sink.timeout !== 0 ? sink.timeout : 30,
    }))
  }
  if (config.lumo && typeof config.lumo === 'object') next.lumo = config.lumo
  return next
}

export interface SentSink {
  type: 'webhook'
  url: string
  secret?: string
  timeout: number
}

// The configuration object the save command reads, members in this order.
export function buildConfig(values: FormValues): Record<string, unknown> {
  const watcher: Record<string, unknown> = { enabled: values.watcherEnabled }
  if (values.watcherDirectory !== '') watcher.directory = values.watcherDirectory

  const msh: Record<string, unknown> = {}
  if (values.sendingApplication !== '') msh.sending_application = values.sendingApplication
  if (values.sendingFacility !== '') msh.sending_facility = values.sendingFacility
  if (values.receivingApplication !== '') msh.receiving_application = values.receivingApplication
  if (values.receivingFacility !== '') msh.receiving_facility = values.receivingFacility
  if (values.processingId !== '') msh.processing_id = values.processingId
  msh.regenerate_timestamp = values.regenerateTimestamp
  msh.regenerate_control_id = values.regenerateControlId

  const sinks: SentSink[] = values.sinks.map((s) => {
    const timeout = s.timeout === 0 ? 30 : s.timeout
    return s.secret !== '' ? { type: 'webhook', url: s.url, secret: s.secret, timeout } : { type: 'webhook', url: s.url, timeout }
  })

  const config: Record<string, unknown> = {
    tcp: { host: values.tcpHost, port: toNumber(values.tcpPort), enabled: values.tcpEnabled, ...values.kept.tcp },
    api: { port: toNumber(values.apiPort), host: values.apiHost, enabled: values.apiEnabled, ...values.kept.api },
    workers: {
      count: toNumber(values.workerCount),
      max_attempts: toNumber(values.maxAttempts),
      ...values.kept.workers,
    },
    watcher,
    msh_overrides: msh,
    sinks,
  }
  if (values.lumo) config.lumo = values.lumo
  return config
}

// A copy for the console: secrets never leave the page in a log line.
export function withoutSecrets(config: Record<string, unknown>): Record<string, unknown> {
  const sinks = Array.isArray(config.sinks)
    ? config.sinks.map((s: Record<string, unknown>) => {
        const { secret: _secret, ...rest } = s
        void _secret
        return rest
      })
    : config.sinks
  return { ...config, sinks }
}
