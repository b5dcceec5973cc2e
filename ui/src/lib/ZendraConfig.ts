// The broker API's base address, resolved once per page life. It is put in
// front of every API path, so it never ends in "/". The empty text means
// paths relative to the page's own origin (a browser without settings).
import { fetchRuntimeConfig } from './RuntimeConfig'
import { isShell } from './shell'

// The shell always talks to the broker on the loopback address and the API's
// default port, whatever the configuration says.
export const SHELL_DEFAULT_API_URL = 'http://127.0.0.1:7888'

const BUILD_FALLBACK_API_URL: string = import.meta.env.VITE_ZENDRA_API_URL ?? ''

let resolved: string | null = null
let pending: Promise<string> | null = null

function trimSlashes(url: string): string {
  return url.replace(/\/+$/, '')
}

export function getApiBaseUrl(): Promise<string> {
  if (resolved !== null) return Promise.resolve(resolved)
  if (pending) return pending
  pending = (async () => {
    const settings = await fetchRuntimeConfig(2000)
    const runtime = settings.zendra_api_url ?? ''
    const shell = isShell()
    const candidates = [runtime, BUILD_FALLBACK_API_URL, shell ? SHELL_DEFAULT_API_URL : '']
    const result = trimSlashes(candidates.find((c) => c.trim() !== '') ?? '')
    resolved = result
    pending = null
    console.log('[ZendraConfig] API URL resolved:', {
      runtime,
      fallback: BUILD_FALLBACK_API_URL,
      result,
      isShell: shell,
    })
    return result
  })()
  return pending
}

// The address if it is already known, else null; for views that render
// before the first resolution ends.
export function peekApiBaseUrl(): string | null {
  return resolved
}

export function resetApiBaseUrlForTest(): void {
  resolved = null
  pending = null
}
