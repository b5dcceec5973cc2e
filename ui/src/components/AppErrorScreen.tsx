import { Component, type ErrorInfo, type ReactNode } from 'react'
import { AlertTriangle, RefreshCw } from 'lucide-react'
import { Button } from './ui/button'
import { reloadPage } from '@/lib/reload'

interface Props {
  children: ReactNode
}
interface State {
  error: Error | null
  failed: boolean
}

// Catches a failure of the frame itself (root view, connection screen,
// start-up overlay) and offers to render again or to reload the page.
export class AppErrorScreen extends Component<Props, State> {
  state: State = { error: null, failed: false }

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : null, failed: true }
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Error caught by boundary:', error, info)
  }

  render() {
    if (!this.state.failed) return this.props.children
    const { error } = this.state
    return (
      <div className="flex min-h-screen items-center justify-center bg-gray-50 p-4">
        <div className="bg-card w-full max-w-md rounded-xl border p-8 shadow-sm">
          <AlertTriangle className="mx-auto mb-4 h-12 w-12 text-red-600" />
          <h1 className="text-center text-xl font-semibold">Application Error</h1>
          <p className="text-muted-foreground mt-2 text-center text-sm">
            Something went wrong and the application crashed. This is usually temporary.
          </p>
          {error && (
            <details className="mt-4 rounded-md bg-gray-100 p-3 text-sm">
              <summary className="cursor-pointer font-medium">Error Details</summary>
              <pre className="mt-2 font-mono text-xs break-words whitespace-pre-wrap text-red-600">{error.message}</pre>
            </details>
          )}
          <div className="mt-6 flex gap-2">
            <Button variant="outline" className="flex-1" onClick={() => this.setState({ error: null, failed: false })}>
              Try Again
            </Button>
            <Button className="flex-1" onClick={() => reloadPage()}>
              <RefreshCw />
              Reload App
            </Button>
          </div>
        </div>
      </div>
    )
  }
}
