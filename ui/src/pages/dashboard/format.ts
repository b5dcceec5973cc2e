import type { BadgeVariant } from '@/components/ui/badge'

// Badge of a message state; states compare without regard to letter case.
export function stateBadge(state: string): { variant: BadgeVariant; label: string } {
  switch (state.toLowerCase()) {
    case 'pending':
      return { variant: 'secondary', label: 'Pending' }
    case 'processing':
      return { variant: 'default', label: 'Processing' }
    case 'retrying':
      return { variant: 'outline', label: 'Retrying' }
    case 'completed':
      return { variant: 'success', label: 'Completed' }
    case 'failed':
      return { variant: 'destructive', label: 'Failed' }
    default:
      return { variant: 'secondary', label: state }
  }
}

function formatted(text: string, options: Intl.DateTimeFormatOptions): string {
  const date = new Date(text)
  if (Number.isNaN(date.getTime())) return text
  return date.toLocaleString('en-US', options)
}

// "Mar 5, 02:07 PM" in the machine's time zone.
export function formatShortTime(text: string): string {
  return formatted(text, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: true })
}

// "Mar 5, 2024, 02:07:09 PM" in the machine's time zone.
export function formatLongTime(text: string): string {
  return formatted(text, {
    month: 'short',
    day: 'numeric',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: true,
  })
}

const RETRY_WAIT_SECONDS = [15, 30, 60, 120, 240, 480, 900]

// The queue's back-off after the given attempts, without its random spread.
export function nextRetryEstimate(attempts: number): string {
  const seconds = RETRY_WAIT_SECONDS[Math.max(0, Math.min(attempts - 1, RETRY_WAIT_SECONDS.length - 1))]
  return seconds < 60 ? `${seconds}s` : `${Math.floor(seconds / 60)}m`
}
