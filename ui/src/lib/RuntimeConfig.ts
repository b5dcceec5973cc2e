// Runtime settings of the page: where the broker API is. Inside the desktop
// shell they come from the command get_runtime_config; in a browser from the
// file /config.json beside the page. A good answer is kept for 30 seconds;
// a failure is never cached and yields an empty object.
import { invoke, isShell } from './shell'

export interface RuntimeSettings {
  zendra_api_url?: string
}

const CACHE_MS = 30000

let cached: { value: RuntimeSettings; at: number } | null = null

function keepKnownKeys(raw: unknown): RuntimeSettings {
  const settings: RuntimeSettings = {}
  if (raw && typeof raw === 'object' && 'zendra_api_url' in raw) {
    const url = (raw as { zendra_api_url?: unknown }).zendra_api_url
    if (typeof url === 'string') settings.zendra_api_url = url
  }
  return settings
}

export async function fetchRuntimeConfig(timeoutMs = 2000): Promise<RuntimeSettings> {
  if (cached && Date.now() - cached.at < CACHE_MS) return cached.value

  if (isShell()) {
    try {
      const value = keepKnownKeys(await invoke('get_runtime_config', {}))
      cached = { value, at: Date.now() }
      console.log('[RuntimeConfig]', value)
      return value
    } catch (error) {
      console.warn('[RuntimeConfig] Failed to get runtime config from the application:', error)
      return {}
    }
  }

  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), timeoutMs)
  try {
    const response = await fetch('/config.json', {
      signal: controller.signal,
      headers: {
        'Cache-Control': 'no-cache, no-store, must-revalidate',
        Pragma: 'no-cache',
        Expires: '0',
      },
    })
    if (!response.ok) throw new Error(`HTTP ${response.status}: ${response.statusText}`)
    const value = keepKnownKeys(await response.json())
    cached = { value, at: Date.now() }
    console.log('[RuntimeConfig] Fetched runtime config:', value)
    return value
  } catch (error) {
    if (controller.signal.aborted) {
      console.warn('[RuntimeConfig] Fetch timeout after', timeoutMs, 'ms, using fallback config')
    } else {
      console.warn('[RuntimeConfig] Failed to fetch runtime config:', error, '- using fallback config')
    }
    return {}
  } finally {
    clearTimeout(timer)
  }
}

export function resetRuntimeConfigForTest(): void {
  cached = null
}
