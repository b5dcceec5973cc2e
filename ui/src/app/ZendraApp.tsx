import { useEffect, useState } from 'react'
import { RouterProvider, createBrowserRouter } from 'react-router'
import { Toaster } from 'sonner'
import { useZendraHealth } from '@/lib/ZendraHealth'
import { isShell } from '@/lib/shell'
import { routes } from './routes'
import { ConnectionScreen } from '@/components/ConnectionScreen'
import { StartupOverlay } from '@/components/StartupOverlay'

type AppRouter = ReturnType<typeof createBrowserRouter>

let defaultRouter: AppRouter | null = null
function browserRouter(): AppRouter {
  defaultRouter ??= createBrowserRouter(routes)
  return defaultRouter
}

// The root view: the page of the current route while the broker API answers,
// the connection screen while it does not, and inside the desktop window the
// start-up overlay until the first health check has finished.
export function ZendraApp({ router }: { router?: AppRouter }) {
  const health = useZendraHealth()
  const [overlay, setOverlay] = useState(() => isShell())
  const [appRouter] = useState(() => router ?? browserRouter())

  useEffect(() => {
    console.log('[ZendraApp] Root component mounted')
    return () => console.log('[ZendraApp] Root component unmounted')
  }, [])

  useEffect(() => {
    if (!overlay || health.lastCheckTime === null) return
    const timer = setTimeout(() => setOverlay(false), 500)
    return () => clearTimeout(timer)
  }, [overlay, health.lastCheckTime])

  const showConnection = !health.isHealthy && !overlay
  return (
    <>
      {showConnection ? (
        <ConnectionScreen
          onRetry={health.retry}
          retryCount={health.retryCount}
          maxRetries={health.maxRetries}
          nextRetryIn={health.nextRetryIn}
          error={health.error}
        />
      ) : (
        <RouterProvider router={appRouter} />
      )}
      <Toaster position="bottom-right" duration={4000} visibleToasts={3} richColors closeButton />
      {overlay && <StartupOverlay />}
    </>
  )
}
