import { useState } from 'react'
import { useNavigate } from 'react-router'
import { RefreshCw, Settings } from 'lucide-react'
import { toast } from 'sonner'
import { Button } from '@/components/ui/button'
import { getApiBaseUrl } from '@/lib/ZendraConfig'
import { failureText } from '@/shared/api'
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/shared/tabs'
import { useZendraConfiguration } from '@/shared/useZendraConfiguration'
import { ConfigSummaryBar } from './ConfigSummaryBar'
import { MessageDetailsDialog } from './MessageDetailsDialog'
import { MessageTable } from './MessageTable'
import { QueueStatsCards } from './QueueStatsCards'
import { useLanIp } from './useLanIp'
import { useServiceMode } from './useServiceMode'
import { reloadPage } from '@/lib/reload'

// Sends one message action. A non-2xx answer fails it; a good answer's body
// is read and not used.
async function messageAction(method: 'POST' | 'DELETE', path: string): Promise<void> {
  const base = await getApiBaseUrl()
  const response = await fetch(`${base}${path}`, { method })
  if (!response.ok) throw new Error(`HTTP error! status: ${response.status}`)
  await response.json().catch(() => undefined)
}

export function DashboardPage() {
  const navigate = useNavigate()
  const configuration = useZendraConfiguration()
  const mode = useServiceMode()
  const lanIp = useLanIp()
  const [tab, setTab] = useState('active')
  const [selectedId, setSelectedId] = useState<string | null>(null)
  const [dialogOpen, setDialogOpen] = useState(false)
  const [reloading, setReloading] = useState(false)
  const [isRetrying, setIsRetrying] = useState(false)
  const [isCancelling, setIsCancelling] = useState(false)
  const [reloadToken, setReloadToken] = useState(0)

  // A failed action keeps the dialog open and says why; a good one closes
  // it and reloads the table's current page.
  const runAction = async (
    setBusy: (busy: boolean) => void,
    method: 'POST' | 'DELETE',
    path: string,
    failureTitle: string,
  ) => {
    setBusy(true)
    try {
      await messageAction(method, path)
      setDialogOpen(false)
      setReloadToken((t) => t + 1)
    } catch (error) {
      toast.error(failureTitle, { description: failureText(error, failureTitle) })
    } finally {
      setBusy(false)
    }
  }

  const onRetry = (id: string) =>
    void runAction(setIsRetrying, 'POST', `/api/messages/${encodeURIComponent(id)}/retry`, 'Failed to retry message')
  const onCancel = (id: string) =>
    void runAction(setIsCancelling, 'DELETE', `/api/messages/${encodeURIComponent(id)}`, 'Failed to cancel message')

  const openMessage = (id: string) => {
    setSelectedId(id)
    setDialogOpen(true)
  }

  return (
    <div className="min-h-screen bg-gray-50" data-testid="dashboard-page">
      <div className="mx-auto max-w-7xl space-y-6 p-6">
        <header className="flex items-start justify-between gap-4">
          <div>
            <h1 className="text-3xl font-bold tracking-tight">Zendra</h1>
            <p className="text-muted-foreground">HL7 message broker and queue management</p>
          </div>
          <div className="flex gap-2">
            <Button variant="outline" onClick={() => navigate('/settings')}>
              <Settings />
              Settings
            </Button>
            <Button
              variant="outline"
              size="icon"
              aria-label="Refresh"
              title="Refresh"
              disabled={reloading}
              onClick={() => {
                setReloading(true)
                reloadPage()
              }}
            >
              <RefreshCw className={reloading ? 'animate-spin' : undefined} />
            </Button>
          </div>
        </header>

        {configuration.data && <ConfigSummaryBar config={configuration.data} mode={mode} lanIp={lanIp} />}

        <QueueStatsCards apiUrl="/api/stats" refreshInterval={5000} />

        <Tabs value={tab} onValueChange={setTab}>
          <TabsList>
            <TabsTrigger value="active">Active Queue</TabsTrigger>
            <TabsTrigger value="failed">Failed Messages</TabsTrigger>
          </TabsList>
          <TabsContent value="active">
            <MessageTable
              apiUrl="/api/messages"
              onMessageClick={(m) => openMessage(m.id)}
              reloadToken={tab === 'active' ? reloadToken : 0}
            />
          </TabsContent>
          <TabsContent value="failed">
            <MessageTable
              apiUrl="/api/messages?state=failed"
              onMessageClick={(m) => openMessage(m.id)}
              reloadToken={tab === 'failed' ? reloadToken : 0}
            />
          </TabsContent>
        </Tabs>

        <MessageDetailsDialog
          messageId={selectedId}
          open={dialogOpen}
          onOpenChange={setDialogOpen}
          apiUrl="/api/messages"
          onRetry={onRetry}
          onCancel={onCancel}
          isRetrying={isRetrying}
          isCancelling={isCancelling}
        />
      </div>
    </div>
  )
}
