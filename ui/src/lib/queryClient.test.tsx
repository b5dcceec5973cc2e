import type { ReactNode } from 'react'
import { act, renderHook } from '@testing-library/react'
import { QueryClientProvider, focusManager, useMutation, useQuery, type QueryClient } from '@tanstack/react-query'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installShell } from '@/test/helpers'
import { useZendraConfiguration } from '@/shared/useZendraConfiguration'
import { createQueryClient } from './queryClient'

// The application's own query layer (not the tests' quiet one), on fake
// timers: what the pages get from it for failures, freshness and focus.
let client: QueryClient
const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>
const gaps = (times: number[]) => times.slice(1).map((t, i) => t - times[i])

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  client = createQueryClient()
  focusManager.setFocused(undefined)
})

describe('the query layer', () => {
  it('retries a failed query three times, 1 s, 2 s and 4 s apart, then reports it failed', async () => {
    const times: number[] = []
    const fetcher = vi.fn(async () => {
      times.push(Date.now())
      throw new Error('down')
    })
    const { result } = renderHook(() => useQuery({ queryKey: ['q'], queryFn: fetcher }), { wrapper })
    await act(() => vi.advanceTimersByTimeAsync(60000))
    expect(fetcher).toHaveBeenCalledTimes(4)
    expect(gaps(times)).toEqual([1000, 2000, 4000])
    expect(result.current.isError).toBe(true)
  })

  it('never retries an action', async () => {
    const action = vi.fn(async () => {
      throw new Error('refused')
    })
    const { result } = renderHook(() => useMutation({ mutationFn: action }), { wrapper })
    await act(async () => {
      await result.current.mutateAsync().catch(() => {})
      await vi.advanceTimersByTimeAsync(60000)
    })
    expect(action).toHaveBeenCalledTimes(1)
  })

  it('keeps data fresh for 5 s and does not fetch again when the window regains focus', async () => {
    const fetcher = vi.fn(async () => 'data')
    const use = () => useQuery({ queryKey: ['fresh'], queryFn: fetcher })
    renderHook(use, { wrapper })
    await act(() => vi.advanceTimersByTimeAsync(4000))
    renderHook(use, { wrapper })
    await act(() => vi.advanceTimersByTimeAsync(1500))
    expect(fetcher, 'a view shown within 5 s uses the cached data').toHaveBeenCalledTimes(1)
    act(() => {
      focusManager.setFocused(false)
      focusManager.setFocused(true)
    })
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(fetcher, 'stale data is not fetched again on focus').toHaveBeenCalledTimes(1)
    renderHook(use, { wrapper })
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(fetcher, 'a view shown after 5 s fetches again').toHaveBeenCalledTimes(2)
  })
})

describe('useZendraConfiguration', () => {
  it('asks the application at once and then every 30 s, also while the window is in the background', async () => {
    const invoke = installShell({ get_zendra_configuration: () => ({ tcp: { port: 7700 } }) })
    const { result } = renderHook(() => useZendraConfiguration(), { wrapper })
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(result.current.data).toEqual({ tcp: { port: 7700 } })
    expect(invoke).toHaveBeenCalledWith('get_zendra_configuration', {})
    act(() => focusManager.setFocused(false))
    await act(() => vi.advanceTimersByTimeAsync(60000))
    expect(invoke).toHaveBeenCalledTimes(3)
  })

  it('logs a failure and passes it on, so the layer retries it and then reports it', async () => {
    const invoke = installShell({
      get_zendra_configuration: () => {
        throw 'Embedded service not initialized'
      },
    })
    const { result } = renderHook(() => useZendraConfiguration(), { wrapper })
    await act(() => vi.advanceTimersByTimeAsync(8000))
    expect(invoke).toHaveBeenCalledTimes(4)
    expect(result.current.error).toBe('Embedded service not initialized')
    expect(console.error).toHaveBeenCalledWith('Failed to fetch Zendra configuration:', 'Embedded service not initialized')
  })
})
