import { beforeEach, describe, expect, it, vi } from 'vitest'
import { json, stubFetch } from '@/test/helpers'
import { ZendraHealth } from './ZendraHealth'

// The health monitor against a fake /livez, on fake timers. In a browser
// without settings the base address is empty, so it asks "/livez".
describe('ZendraHealth', () => {
  let up = false
  let livezCalls: number
  beforeEach(() => {
    vi.useFakeTimers()
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    up = false
    livezCalls = 0
    stubFetch((url) => {
      if (url === '/config.json') return new Response('', { status: 404, statusText: 'Not Found' })
      livezCalls++
      if (url !== '/livez') throw new Error(`unexpected ${url}`)
      if (!up) throw new TypeError('Failed to fetch')
      return json({ status: 'healthy' })
    })
  })

  async function started() {
    const monitor = new ZendraHealth()
    monitor.start()
    return monitor
  }

  it('checks 1 s after start, then every 5 s while healthy', async () => {
    up = true
    const monitor = await started()
    await vi.advanceTimersByTimeAsync(999)
    expect(livezCalls).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(monitor.getState()).toMatchObject({ isHealthy: true, retryCount: 0, error: null })
    expect(monitor.getState().lastCheckTime).not.toBeNull()
    await vi.advanceTimersByTimeAsync(5000)
    expect(livezCalls).toBe(2)
    await vi.advanceTimersByTimeAsync(5000)
    expect(livezCalls).toBe(3)
    monitor.dispose()
  })

  it('backs off 2, 4, 8, 15, 30, 60, 60, 60, 60 s and gives up at the tenth failure', async () => {
    const monitor = await started()
    await vi.advanceTimersByTimeAsync(1000)
    expect(monitor.getState()).toMatchObject({
      isHealthy: false,
      isRetrying: true,
      retryCount: 1,
      nextRetryIn: 2,
      error: 'Connection to Zendra service failed',
    })
    const waits = [2, 4, 8, 15, 30, 60, 60, 60, 60]
    for (const [i, wait] of waits.entries()) {
      const before = livezCalls
      await vi.advanceTimersByTimeAsync(wait * 1000 - 1)
      expect(livezCalls, `wait ${i + 1} not over yet`).toBe(before)
      await vi.advanceTimersByTimeAsync(1)
      expect(livezCalls, `retry after ${wait} s`).toBe(before + 1)
      const n = i + 2
      if (n < 10) {
        expect(monitor.getState()).toMatchObject({
          retryCount: n,
          isRetrying: true,
          error: `Connection failed (attempt ${n} of 10)`,
        })
      }
    }
    expect(monitor.getState()).toMatchObject({
      isHealthy: false,
      isRetrying: false,
      retryCount: 10,
      error: 'Unable to connect to Zendra service after multiple attempts',
    })
    // Given up: nothing more is requested until retry().
    await vi.advanceTimersByTimeAsync(10 * 60 * 1000)
    expect(livezCalls).toBe(10)

    up = true
    monitor.retry()
    expect(monitor.getState()).toMatchObject({ retryCount: 0, isRetrying: true, error: null })
    await vi.advanceTimersByTimeAsync(0)
    expect(monitor.getState()).toMatchObject({ isHealthy: true, isRetrying: false, retryCount: 0, nextRetryIn: 0 })
    monitor.dispose()
  })

  it('counts the wait down each second and stops at 1', async () => {
    const monitor = await started()
    await vi.advanceTimersByTimeAsync(1000) // failure 1
    await vi.advanceTimersByTimeAsync(2000) // failure 2: 4 s wait
    expect(monitor.getState().nextRetryIn).toBe(4)
    const seen: number[] = []
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(1000)
      seen.push(monitor.getState().nextRetryIn)
    }
    expect(seen).toEqual([3, 2, 1])
    monitor.dispose()
  })

  it('aborts a check that hangs after 5 s and counts it as a failure', async () => {
    vi.unstubAllGlobals()
    stubFetch((url, init) => {
      if (url === '/config.json') return new Response('', { status: 404 })
      return new Promise<Response>((_, reject) => {
        init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      })
    })
    const monitor = await started()
    await vi.advanceTimersByTimeAsync(1000 + 4999)
    expect(monitor.getState().lastCheckTime).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(monitor.getState()).toMatchObject({ retryCount: 1, error: 'Connection to Zendra service failed' })
    monitor.dispose()
  })

  it('a failure after a healthy period starts the back-off at once', async () => {
    up = true
    const monitor = await started()
    await vi.advanceTimersByTimeAsync(1000)
    expect(monitor.getState().isHealthy).toBe(true)
    up = false
    await vi.advanceTimersByTimeAsync(5000)
    expect(monitor.getState()).toMatchObject({ isHealthy: false, retryCount: 1, nextRetryIn: 2 })
    monitor.dispose()
  })

  it('changes nothing after dispose, even when a check finishes later', async () => {
    let release: (r: Response) => void = () => {}
    vi.unstubAllGlobals()
    stubFetch((url) => {
      if (url === '/config.json') return new Response('', { status: 404 })
      return new Promise<Response>((resolve) => (release = resolve))
    })
    const monitor = await started()
    await vi.advanceTimersByTimeAsync(1000)
    monitor.dispose()
    release(json({}))
    await vi.advanceTimersByTimeAsync(60000)
    expect(monitor.getState().lastCheckTime).toBeNull()
    expect(vi.getTimerCount()).toBe(0)
  })
})
