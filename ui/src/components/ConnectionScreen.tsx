import { Activity, AlertTriangle, Clock, RefreshCw } from 'lucide-react'
import { Button } from './ui/button'

export interface ConnectionScreenProps {
  onRetry: () => void
  retryCount: number
  maxRetries: number
  nextRetryIn: number
  error: string | null
}

// Shown in place of the page while the broker API does not answer.
export function ConnectionScreen({ onRetry, retryCount, maxRetries, nextRetryIn, error }: ConnectionScreenProps) {
  const gaveUp = retryCount >= maxRetries
  return (
    <div data-testid="connection-screen" className="flex min-h-screen items-center justify-center bg-gray-50 p-4">
      <div className="bg-card w-full max-w-md rounded-xl border p-8 shadow-sm">
        {gaveUp ? (
          <div className="text-center">
            <AlertTriangle className="mx-auto mb-4 h-12 w-12 text-red-600" />
            <h1 className="text-xl font-semibold">Service Unavailable</h1>
            <p className="text-muted-foreground mt-1 text-sm">Unable to connect to Zendra service after multiple attempts</p>
            {error && (
              <div className="mt-4 rounded-md bg-gray-100 p-3 text-left text-sm">
                <p className="font-medium">Error details:</p>
                <p className="text-muted-foreground mt-1 break-words">{error}</p>
              </div>
            )}
            <div className="mt-4 text-left text-sm">
              <p className="font-medium">Please check that:</p>
              <ul className="text-muted-foreground mt-1 space-y-0.5">
                <li>• Zendra service is running</li>
                <li>• Network connection is stable</li>
                <li>• No firewall blocking connections</li>
                <li>• Service configuration is correct</li>
              </ul>
            </div>
            <Button className="mt-6 w-full" onClick={onRetry}>
              <RefreshCw />
              Try Again
            </Button>
          </div>
        ) : (
          <div className="text-center">
            <Activity className="mx-auto mb-4 h-12 w-12 animate-pulse text-blue-600" />
            <h1 className="text-xl font-semibold">Connecting to Zendra</h1>
            <p className="text-muted-foreground mt-1 text-sm">Establishing connection to HL7 message broker...</p>
            {retryCount > 0 && (
              <p className="mt-4 text-sm">
                Attempt {retryCount} of {maxRetries}
              </p>
            )}
            {nextRetryIn > 0 ? (
              <p className="text-muted-foreground mt-2 flex items-center justify-center gap-1.5 text-sm">
                <Clock className="h-4 w-4" />
                {`Retrying in ${nextRetryIn} ${nextRetryIn === 1 ? 'second' : 'seconds'}...`}
              </p>
            ) : (
              <p className="text-muted-foreground mt-2 text-sm">Please wait while connection is established</p>
            )}
            {error && retryCount > 0 && <p className="mt-3 text-sm text-red-600">Last error: {error}</p>}
            <Button variant="outline" className="mt-6 w-full" onClick={onRetry} disabled={nextRetryIn > 0}>
              <RefreshCw className={nextRetryIn > 0 ? 'animate-spin' : undefined} />
              {nextRetryIn > 0 ? 'Retrying...' : 'Retry Now'}
            </Button>
          </div>
        )}
      </div>
    </div>
  )
}
