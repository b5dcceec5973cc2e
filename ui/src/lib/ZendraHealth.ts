// Health monitor of the broker API: checks /livez 1 s after start, every 5 s
// while healthy, and on a back-off (2, 4, 8, 15, 30, 60 s) while not; gives
// up after the tenth consecutive failure until retry() is called.
//
// Timers: at most one pending check (the start delay, the 5 s interval or a
// retry) and one countdown at a time. A new one is scheduled only after a
// check has finished; success, retry() and dispose() cancel both first.
// Results of checks that were overtaken by retry() or dispose() are dropped.
import { useEffect, useState, useSyncExternalStore } from 'react'
import { getApiBaseUrl } from './ZendraConfig'

export interface HealthState {
  isHealthy: boolean
  isRetrying: boolean
  retryCount: number
  maxRetries: number
  nextRetryIn: number
  error: string | null
  lastCheckTime: number | null
}

export const MAX_RETRIES = 10
export const START_DELAY_MS = 1000
export const HEALTHY_INTERVAL_MS = 5000
export const CHECK_TIMEOUT_MS = 5000
export const BACKOFF_MS = [2000, 4000, 8000, 15000, 30000, 60000]

export const initialHealthState: HealthState = {
  isHealthy: false,
  isRetrying: false,
  retryCount: 0,
  maxRetries: MAX_RETRIES,
  nextRetryIn: 0,
  error: null,
  lastCheckTime: null,
}

export class ZendraHealth {
  private state: HealthState = initialHealthState
  private listeners = new Set<() => void>()
  private checkTimer: ReturnType<typeof setTimeout> | null = null
  private countdownTimer: ReturnType<typeof setInterval> | null = null
  private generation = 0
  private disposed = false

  getState = (): HealthState => this.state

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  start(): void {
    this.disposed = false
    this.cancelTimers()
    this.schedule(START_DELAY_MS)
  }

  retry = (): void => {
    if (this.disposed) return
    this.cancelTimers()
    this.generation++
    this.set({ retryCount: 0, isRetrying: true, error: null })
    void this.check()
  }

  dispose(): void {
    this.disposed = true
    this.generation++
    this.cancelTimers()
  }

  private set(patch: Partial<HealthState>): void {
    this.state = { ...this.state, ...patch }
    for (const listener of this.listeners) listener()
  }

  private cancelTimers(): void {
    if (this.checkTimer !== null) clearTimeout(this.checkTimer)
    if (this.countdownTimer !== null) clearInterval(this.countdownTimer)
    this.checkTimer = null
    this.countdownTimer = null
  }

  private schedule(ms: number): void {
    this.checkTimer = setTimeout(() => {
      this.checkTimer = null
      void this.check()
    }, ms)
  }

  private async check(): Promise<void> {
    const generation = this.generation
    let ok = false
    try {
      const base = await getApiBaseUrl()
      const controller = new AbortController()
      const timer = setTimeout(() => controller.abort(), CHECK_TIMEOUT_MS)
      try {
        const response = await fetch(`${base}/livez`, { signal: controller.signal })
        ok = response.ok
      } finally {
        clearTimeout(timer)
      }
    } catch (error) {
      if (!this.disposed && generation === this.generation) console.error('[ZendraHealth] Health check failed:', error)
    }
    if (this.disposed || generation !== this.generation) return
    if (ok) this.onSuccess()
    else this.onFailure()
  }

  private onSuccess(): void {
    this.cancelTimers()
    this.set({
      isHealthy: true,
      isRetrying: false,
      retryCount: 0,
      nextRetryIn: 0,
      error: null,
      lastCheckTime: Date.now(),
    })
    this.schedule(HEALTHY_INTERVAL_MS)
  }

  private onFailure(): void {
    this.cancelTimers()
    const n = this.state.retryCount + 1
    if (n >= MAX_RETRIES) {
      this.set({
        isHealthy: false,
        isRetrying: false,
        retryCount: n,
        nextRetryIn: 0,
        error: 'Unable to connect to Zendra service after multiple attempts',
        lastCheckTime: Date.now(),
      })
      return
    }
    const wait = BACKOFF_MS[Math.min(n - 1, BACKOFF_MS.length - 1)]
    this.set({
      isHealthy: false,
      isRetrying: true,
      retryCount: n,
      nextRetryIn: Math.ceil(wait / 1000),
      error: n === 1 ? 'Connection to Zendra service failed' : `Connection failed (attempt ${n} of ${MAX_RETRIES})`,
      lastCheckTime: Date.now(),
    })
    this.countdownTimer = setInterval(() => {
      const next = this.state.nextRetryIn - 1
      if (next > 0) this.set({ nextRetryIn: next })
      else if (this.countdownTimer !== null) {
        clearInterval(this.countdownTimer)
        this.countdownTimer = null
      }
    }, 1000)
    this.schedule(wait)
  }
}

// The root view's monitor: created once, started when the view is shown and
// disposed with it.
export function useZendraHealth(): HealthState & { retry: () => void } {
  const [monitor] = useState(() => new ZendraHealth())
  useEffect(() => {
    monitor.start()
    return () => monitor.dispose()
  }, [monitor])
  const state = useSyncExternalStore(monitor.subscribe, monitor.getState)
  return { ...state, retry: monitor.retry }
}
