import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installShell, json, stubFetch } from '@/test/helpers'
import { getApiBaseUrl } from './ZendraConfig'

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('base address inside the desktop shell', () => {
  it.each([
    ['an empty reply', {}],
    ['an empty address', { zendra_api_url: '' }],
    ['null', null],
  ])('uses the loopback default for %s and never reads /config.json', async (_, reply) => {
    const calls = stubFetch(() => json({ zendra_api_url: 'http://elsewhere:1' }))
    const invoke = installShell({ get_runtime_config: () => reply })
    await expect(getApiBaseUrl()).resolves.toBe('http://127.0.0.1:7888')
    expect(invoke).toHaveBeenCalledWith('get_runtime_config', {})
    expect(calls).toEqual([])
  })

  it('uses the default when the command fails', async () => {
    stubFetch(() => json({}))
    installShell({
      get_runtime_config: () => {
        throw 'no settings'
      },
    })
    await expect(getApiBaseUrl()).resolves.toBe('http://127.0.0.1:7888')
  })
})

describe('base address in a browser', () => {
  it('takes zendra_api_url from /config.json, without a trailing slash, with no-cache headers', async () => {
    const seen: RequestInit[] = []
    stubFetch((url, init) => {
      expect(url).toBe('/config.json')
      seen.push(init ?? {})
      return json({ zendra_api_url: 'http://127.0.0.1:9999/', other: 'ignored' })
    })
    await expect(getApiBaseUrl()).resolves.toBe('http://127.0.0.1:9999')
    expect(seen[0].headers).toEqual({
      'Cache-Control': 'no-cache, no-store, must-revalidate',
      Pragma: 'no-cache',
      Expires: '0',
    })
  })

  it.each([
    ['missing', () => new Response('', { status: 404, statusText: 'Not Found' })],
    ['not JSON', () => new Response('<html>', { status: 200 })],
    ['empty', () => json({ zendra_api_url: '' })],
  ])('is empty (same origin) when /config.json is %s', async (_, answer) => {
    stubFetch(answer)
    await expect(getApiBaseUrl()).resolves.toBe('')
  })

  it('is empty when /config.json takes longer than 2 s', async () => {
    vi.useFakeTimers()
    stubFetch(
      (_, init) =>
        new Promise<Response>((_, reject) =>
          init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
        ),
    )
    const resolved = getApiBaseUrl()
    await vi.advanceTimersByTimeAsync(2000)
    await expect(resolved).resolves.toBe('')
    expect(console.warn).toHaveBeenCalledWith('[RuntimeConfig] Fetch timeout after', 2000, 'ms, using fallback config')
  })

  it('is resolved once for the page life: a later change of /config.json has no effect', async () => {
    let url = 'http://first:1'
    const calls = stubFetch(() => json({ zendra_api_url: url }))
    const [a, b] = await Promise.all([getApiBaseUrl(), getApiBaseUrl()])
    url = 'http://second:2'
    const c = await getApiBaseUrl()
    expect([a, b, c]).toEqual(['http://first:1', 'http://first:1', 'http://first:1'])
    expect(calls).toHaveLength(1)
  })
})
