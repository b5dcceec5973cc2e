import type { ReactNode } from 'react'
import { Cog, Folder, Link, Server, Webhook, Zap } from 'lucide-react'
import { Badge, type BadgeVariant } from '@/components/ui/badge'
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from '@/shared/tooltip'
import type { MshOverridesJson, ZendraConfiguration } from '@/shared/useZendraConfiguration'
import type { ServiceMode } from './useServiceMode'

export interface ConfigSummaryBarProps {
  config: ZendraConfiguration
  mode: ServiceMode | null
  lanIp: string | null
}

function nonEmpty(text: string | null | undefined): text is string {
  return typeof text === 'string' && text !== ''
}

export function overrideLines(msh: MshOverridesJson | null | undefined): string[] {
  if (!msh) return []
  const lines: string[] = []
  if (nonEmpty(msh.sending_application)) lines.push(`• Sending App: ${msh.sending_application}`)
  if (nonEmpty(msh.sending_facility)) lines.push(`• Sending Facility: ${msh.sending_facility}`)
  if (nonEmpty(msh.receiving_application)) lines.push(`• Receiving App: ${msh.receiving_application}`)
  if (nonEmpty(msh.receiving_facility)) lines.push(`• Receiving Facility: ${msh.receiving_facility}`)
  if (nonEmpty(msh.processing_id)) lines.push(`• Processing ID: ${msh.processing_id}`)
  if (msh.regenerate_timestamp === true) lines.push('• Regenerate Timestamp ✓')
  if (msh.regenerate_control_id === true) lines.push('• Regenerate Control ID ✓')
  return lines
}

// Members that hold a non-empty text or a true flag.
export function overrideCount(msh: MshOverridesJson | null | undefined): number {
  if (!msh) return 0
  return Object.values(msh).filter((v) => (typeof v === 'string' && v !== '') || v === true).length
}

export function watchLabel(directory: string): string {
  const last = directory.slice(directory.lastIndexOf('/') + 1)
  return last === '' ? directory : last
}

function SummaryBadge({
  label,
  variant,
  icon,
  title,
  lines,
}: {
  label: string
  variant: BadgeVariant
  icon: ReactNode
  title: string
  lines: string[]
}) {
  return (
    <Tooltip delayDuration={300}>
      <TooltipTrigger asChild>
        <span tabIndex={0} className="inline-flex">
          <Badge variant={variant}>
            {icon}
            {label}
          </Badge>
        </span>
      </TooltipTrigger>
      <TooltipContent>
        <p className="font-semibold">{title}</p>
        {lines.map((line, i) => (
          <p key={i}>{line}</p>
        ))}
      </TooltipContent>
    </Tooltip>
  )
}

export function ConfigSummaryBar({ config, mode, lanIp }: ConfigSummaryBarProps) {
  const tcp = config.tcp ?? {}
  const host = tcp.host === '0.0.0.0' ? (lanIp ?? '127.0.0.1') : (tcp.host ?? '')
  const watcher = config.watcher ?? {}
  const directory = nonEmpty(watcher.directory) ? watcher.directory : null
  const watching = watcher.enabled === true && directory !== null
  const msh = config.msh_overrides ?? null
  const count = overrideCount(msh)
  const sinks = config.sinks ?? []

  return (
    <TooltipProvider>
      <div data-testid="config-summary" className="flex flex-wrap gap-2 rounded-lg border bg-gray-100/60 p-3">
        {mode !== null && (
          <SummaryBadge
            label={mode === 'embedded' ? 'Embedded' : 'External'}
            variant={mode === 'embedded' ? 'default' : 'outline'}
            icon={mode === 'embedded' ? <Zap /> : <Link />}
            title="Service Mode"
            lines={
              mode === 'embedded'
                ? ['Mode: Embedded ⚡', 'Running as in-process library']
                : ['Mode: External 🔗', 'Connected to system service']
            }
          />
        )}
        <SummaryBadge
          label={`TCP: ${host}:${tcp.port ?? ''}`}
          variant={tcp.enabled ? 'default' : 'secondary'}
          icon={<Server />}
          title="MLLP TCP Server"
          lines={[`Host: ${host}`, `Port: ${tcp.port ?? ''}`, tcp.enabled ? 'Status: Enabled ✓' : 'Status: Disabled']}
        />
        <SummaryBadge
          label={watching ? `Watching ${watchLabel(directory)}` : 'Not watching'}
          variant={watcher.enabled ? 'default' : 'secondary'}
          icon={<Folder />}
          title="File Watcher"
          lines={watching ? [`Directory: ${directory}`, 'Status: Enabled ✓'] : ['Status: Disabled']}
        />
        <SummaryBadge
          label={`MSH: ${count > 0 ? `${count} active` : 'None'}`}
          variant={count > 0 ? 'default' : 'secondary'}
          icon={<Cog />}
          title="HL7 MSH Overrides"
          lines={count > 0 ? overrideLines(msh) : ['No overrides configured']}
        />
        <SummaryBadge
          label={sinks.length === 0 ? 'No sinks' : `${sinks.length} ${sinks.length === 1 ? 'sink' : 'sinks'}`}
          variant={sinks.length > 0 ? 'default' : 'secondary'}
          icon={<Webhook />}
          title="Webhook Sinks"
          lines={
            sinks.length > 0
              ? sinks.map((s) => `• ${s.url ?? ''} ${nonEmpty(s.secret) ? '🔒' : ''}`)
              : ['No webhook sinks configured']
          }
        />
      </div>
    </TooltipProvider>
  )
}
