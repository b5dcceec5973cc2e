import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { json, stubFetch } from '@/test/helpers'
import type { QueuedMessage } from '@/shared/api'
import { MessageTable, messagesQuery } from './MessageTable'
import { QueueStatsCards } from './QueueStatsCards'

const API = 'http://127.0.0.1:9999'

function message(n: number, state = 'Pending'): QueuedMessage {
  return {
    id: `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`,
    content: 'MSH|^~\\&|A',
    state,
    attempts: n % 3,
    max_attempts: 10,
    source: { source_type: 'Tcp', details: `10.0.0.${n}:4000` },
    created_at: '2024-03-05T14:07:09Z',
    updated_at: '2024-03-05T14:07:09Z',
    last_error: null,
  }
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
})

describe('messagesQuery', () => {
  it.each([
    ['/api/messages', 1, 'all', '/api/messages?offset=0&limit=20'],
    ['/api/messages', 3, 'all', '/api/messages?offset=40&limit=20'],
    ['/api/messages', 2, 'retrying', '/api/messages?offset=20&limit=20&state=retrying'],
    ['/api/messages?state=failed', 1, 'all', '/api/messages?state=failed&offset=0&limit=20'],
    // The Failed tab has no filter of its own: the API refuses a second state.
    ['/api/messages?state=failed', 2, 'pending', '/api/messages?state=failed&offset=20&limit=20'],
  ])('%s page %i filter %s asks %s', (apiUrl, page, filter, expected) => {
    expect(messagesQuery(apiUrl, page, 20, filter)).toBe(expected)
  })
})

describe('MessageTable', () => {
  function serve(total: number, state = 'Pending') {
    return stubFetch((url) => {
      if (url === '/config.json') return json({ zendra_api_url: API })
      const q = new URL(url).searchParams
      const offset = Number(q.get('offset'))
      const count = Math.max(0, Math.min(20, total - offset))
      return json({ messages: Array.from({ length: count }, (_, i) => message(offset + i, state)), total, limit: 20, offset })
    })
  }

  it('shows an empty queue as page 1 of 0 with both buttons disabled', async () => {
    serve(0)
    render(<MessageTable apiUrl="/api/messages" onMessageClick={() => {}} />)
    await screen.findByText('No messages found')
    expect(screen.getByText('Page 1 of 0')).toBeInTheDocument()
    expect(screen.getByText('Showing 0 messages')).toBeInTheDocument()
    expect(screen.getByRole('button', { name: 'Previous' })).toBeDisabled()
    expect(screen.getByRole('button', { name: 'Next' })).toBeDisabled()
  })

  it('pages forward, keeps the page when the filter changes, and opens a row', async () => {
    const calls = serve(45)
    const onClick = vi.fn()
    render(<MessageTable apiUrl="/api/messages" onMessageClick={onClick} />)
    await screen.findByText('Page 1 of 3')
    expect(screen.getByText('Showing 20 messages')).toBeInTheDocument()
    fireEvent.click(screen.getByRole('button', { name: 'Next' }))
    await screen.findByText('Page 2 of 3')
    await waitFor(() => expect(screen.getByRole('button', { name: 'Next' })).toBeEnabled())

    const user = userEvent.setup()
    await user.click(screen.getByRole('combobox', { name: 'Filter by state' }))
    const options = await screen.findAllByRole('option')
    expect(options.map((o) => o.textContent)).toEqual(['All Messages', 'Pending', 'Processing', 'Retrying', 'Completed', 'Failed'])
    await user.click(screen.getByRole('option', { name: 'Retrying' }))
    await waitFor(() => expect(calls.at(-1)?.url).toBe(`${API}/api/messages?offset=20&limit=20&state=retrying`))
    expect(calls.filter((c) => c.url.startsWith(API)).map((c) => c.url)).toEqual([
      `${API}/api/messages?offset=0&limit=20`,
      `${API}/api/messages?offset=20&limit=20`,
      `${API}/api/messages?offset=20&limit=20&state=retrying`,
    ])
    await screen.findAllByTestId('message-row')
    fireEvent.click(screen.getAllByTestId('message-row')[0])
    expect(onClick).toHaveBeenCalledWith(expect.objectContaining({ id: message(20).id }))
  })

  it('shows each row: full id, badge, source, US-form time, attempts; Cancelled as a secondary badge', async () => {
    vi.setSystemTime(new Date('2024-03-06T00:00:00Z'))
    serve(1, 'Cancelled')
    render(<MessageTable apiUrl="/api/messages" onMessageClick={() => {}} />)
    const row = await screen.findByTestId('message-row')
    const cells = Array.from(row.querySelectorAll('td')).map((td) => td.textContent)
    const expectedTime = new Date('2024-03-05T14:07:09Z').toLocaleString('en-US', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: true })
    expect(cells).toEqual([message(0).id, 'Cancelled', '10.0.0.0:4000', expectedTime, '0'])
    expect(row.querySelector('[data-variant]')?.getAttribute('data-variant')).toBe('secondary')
    expect(expectedTime).toMatch(/^[A-Z][a-z]{2} \d{1,2}, \d{2}:\d{2} (AM|PM)$/)
  })

  it('has no state filter on the Failed tab', async () => {
    serve(2, 'Failed')
    render(<MessageTable apiUrl="/api/messages?state=failed" onMessageClick={() => {}} />)
    await screen.findByText('Showing 2 messages')
    expect(screen.queryByRole('combobox')).toBeNull()
  })

  it.each([
    [() => new Response('', { status: 500 }), 'HTTP error! status: 500'],
    [() => Promise.reject(new TypeError('NetworkError when attempting to fetch resource.')), 'NetworkError when attempting to fetch resource.'],
  ])('replaces the whole view with the error box (%#)', async (answer, text) => {
    stubFetch((url) => (url === '/config.json' ? json({ zendra_api_url: API }) : answer()))
    render(<MessageTable apiUrl="/api/messages" onMessageClick={() => {}} />)
    expect(await screen.findByTestId('messages-error')).toHaveTextContent(text)
    expect(screen.queryByRole('button', { name: 'Next' })).toBeNull()
  })

  it('sends same-origin requests when the browser has no base address', async () => {
    const calls = stubFetch((url) => (url === '/config.json' ? new Response('', { status: 404 }) : json({ messages: [], total: 0 })))
    render(<MessageTable apiUrl="/api/messages" onMessageClick={() => {}} />)
    await screen.findByText('No messages found')
    expect(calls.map((c) => c.url)).toEqual(['/config.json', '/api/messages?offset=0&limit=20'])
  })
})

describe('QueueStatsCards', () => {
  it('shows placeholders, then six cards; a 500 shows "Error Loading Stats" until the next good answer', async () => {
    vi.useFakeTimers()
    let status = 200
    const calls = stubFetch((url) => {
      if (url === '/config.json') return json({ zendra_api_url: API })
      return status === 200
        ? json({ queue: { pending: 4, processing: 1, retrying: 2, completed: 9, failed: 3 } })
        : new Response('', { status })
    })
    render(<QueueStatsCards apiUrl="/api/stats" refreshInterval={5000} />)
    expect(screen.getAllByTestId('stats-placeholder')).toHaveLength(4)
    await act(() => vi.advanceTimersByTimeAsync(0))
    const counts = ['pending', 'processing', 'retrying', 'completed', 'failed', 'cancelled'].map(
      (k) => screen.getByTestId(`stats-${k}-count`).textContent,
    )
    expect(counts).toEqual(['4', '1', '2', '9', '3', '0'])
    for (const caption of ['Messages waiting', 'Being processed', 'Retry attempts', 'Successfully processed', 'Processing errors', 'Cancelled tasks'])
      expect(screen.getByText(caption)).toBeInTheDocument()

    status = 500
    await act(() => vi.advanceTimersByTimeAsync(5000))
    expect(screen.getByText('Error Loading Stats')).toBeInTheDocument()
    expect(screen.getByText('HTTP error! status: 500')).toBeInTheDocument()
    status = 200
    await act(() => vi.advanceTimersByTimeAsync(5000))
    expect(screen.queryByText('Error Loading Stats')).toBeNull()
    expect(calls.filter((c) => c.url === `${API}/api/stats`)).toHaveLength(3)
  })
})
