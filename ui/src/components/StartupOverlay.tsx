import { Activity, Loader2 } from 'lucide-react'

// Inside the desktop window only: covers the page while the first health
// check runs. The page underneath is already being built.
export function StartupOverlay() {
  return (
    <div
      data-testid="startup-overlay"
      role="status"
      aria-label="Starting Zendra"
      className="fixed inset-0 z-[100] flex items-center justify-center bg-black/40 backdrop-blur-sm"
    >
      <div className="bg-card w-full max-w-sm rounded-xl border p-8 text-center shadow-lg">
        <div className="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full bg-blue-50">
          <Activity className="h-8 w-8 animate-pulse text-blue-600" />
        </div>
        <h2 className="text-xl font-semibold">Starting Zendra</h2>
        <p className="text-muted-foreground mt-1 text-sm">Initializing HL7 message broker...</p>
        <div className="text-muted-foreground mt-6 flex items-center justify-center gap-2 text-sm">
          <Loader2 className="h-4 w-4 animate-spin" />
          <span>Please wait while Zendra initializes...</span>
        </div>
      </div>
    </div>
  )
}
