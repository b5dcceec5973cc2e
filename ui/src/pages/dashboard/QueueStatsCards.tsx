import { useEffect, useState } from 'react'
import { Badge, type BadgeVariant } from '@/components/ui/badge'
import { Card, CardContent, CardHeader, CardTitle } from '@/components/ui/card'
import { failureText, getJson, type QueueStats } from '@/shared/api'
import { useApiBaseUrl } from '@/shared/useApiBaseUrl'

const CARDS: Array<{ title: string; key: keyof QueueStats; variant: BadgeVariant; caption: string }> = [
  { title: 'Pending', key: 'pending', variant: 'secondary', caption: 'Messages waiting' },
  { title: 'Processing', key: 'processing', variant: 'default', caption: 'Being processed' },
  { title: 'Retrying', key: 'retrying', variant: 'outline', caption: 'Retry attempts' },
  { title: 'Completed', key: 'completed', variant: 'success', caption: 'Successfully processed' },
  { title: 'Failed', key: 'failed', variant: 'destructive', caption: 'Processing errors' },
  { title: 'Cancelled', key: 'cancelled', variant: 'secondary', caption: 'Cancelled tasks' },
]

export interface QueueStatsCardsProps {
  apiUrl?: string
  refreshInterval?: number
}

// Queue counts by state, fetched at once and then on a fixed interval
// whether or not the previous request has answered.
export function QueueStatsCards({ apiUrl = '/api/stats', refreshInterval = 5000 }: QueueStatsCardsProps) {
  const base = useApiBaseUrl()
  const [stats, setStats] = useState<QueueStats | null>(null)
  const [error, setError] = useState<string | null>(null)
  const [loaded, setLoaded] = useState(false)

  useEffect(() => {
    if (base === null) return
    let live = true
    const load = async () => {
      try {
        const body = await getJson<{ queue?: QueueStats }>(`${base}${apiUrl}`)
        if (!live) return
        setStats(body.queue ?? {})
        setError(null)
      } catch (e) {
        if (live) setError(failureText(e, 'Failed to fetch stats'))
      } finally {
        if (live) setLoaded(true)
      }
    }
    void load()
    const timer = setInterval(() => void load(), refreshInterval)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [base, apiUrl, refreshInterval])

  if (!loaded) {
    return (
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-6" aria-busy="true">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} data-testid="stats-placeholder" className="h-32 animate-pulse rounded-xl bg-gray-200" />
        ))}
      </div>
    )
  }
  if (error !== null) {
    return (
      <Card className="border-red-500" data-testid="stats-error">
        <CardHeader>
          <CardTitle className="text-red-600">Error Loading Stats</CardTitle>
        </CardHeader>
        <CardContent className="text-sm text-red-600">{error}</CardContent>
      </Card>
    )
  }
  return (
    <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-6">
      {CARDS.map(({ title, key, variant, caption }) => {
        const count = stats?.[key] ?? 0
        return (
          <Card key={key} data-testid={`stats-${key}`} className="gap-2">
            <CardHeader className="flex-row items-center justify-between">
              <CardTitle className="text-sm font-medium">{title}</CardTitle>
              <Badge variant={variant}>{count}</Badge>
            </CardHeader>
            <CardContent>
              <div className="text-2xl font-bold" data-testid={`stats-${key}-count`}>
                {count}
              </div>
              <p className="text-muted-foreground text-xs">{caption}</p>
            </CardContent>
          </Card>
        )
      })}
    </div>
  )
}
