import { renderHook, waitFor } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installShell } from '@/test/helpers'
import { useLanIp } from './useLanIp'
import { useServiceMode } from './useServiceMode'

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('useServiceMode', () => {
  it.each([
    ['embedded', 'embedded'],
    ['external', 'external'],
    ['something else', 'external'],
  ])('reads the reply "%s" as %s', async (reply, mode) => {
    const invoke = installShell({ get_service_mode: () => reply })
    const { result } = renderHook(() => useServiceMode())
    await waitFor(() => expect(result.current).toBe(mode))
    expect(invoke).toHaveBeenCalledTimes(1)
  })

  it('has no mode when the command fails or there is no shell', async () => {
    const { result } = renderHook(() => useServiceMode())
    await new Promise((r) => setTimeout(r, 0))
    expect(result.current).toBeNull()
  })
})

describe('useLanIp', () => {
  it.each([
    ['an address', () => '192.168.1.20', '192.168.1.20', ['log', '[useLanIp] Detected LAN IP:', '192.168.1.20']],
    ['null', () => null, null, ['log', '[useLanIp] Failed to detect LAN IP, will use fallback']],
    [
      'a failure',
      () => {
        throw 'no route'
      },
      null,
      ['error', '[useLanIp] Error getting LAN IP:', 'no route'],
    ],
  ])('answers %s', async (_, reply, ip, [level, ...line]) => {
    installShell({ get_lan_ip: reply })
    const { result } = renderHook(() => useLanIp())
    await waitFor(() => expect(console[level as 'log' | 'error']).toHaveBeenCalledWith(...line))
    expect(result.current).toBe(ip)
  })

  it('is not asked outside the shell', async () => {
    const { result } = renderHook(() => useLanIp())
    await new Promise((r) => setTimeout(r, 0))
    expect(result.current).toBeNull()
    expect(console.log).not.toHaveBeenCalled()
  })
})
