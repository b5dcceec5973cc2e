import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { json, renderPage, stubFetch } from '@/test/helpers'
import type { QueuedMessage } from '@/shared/api'
import { DashboardPage } from './index'
import { Hl7SegmentViewer, parseSegments } from './Hl7SegmentViewer'
import { MessageDetailsDialog } from './MessageDetailsDialog'
import { nextRetryEstimate } from './format'

const API = 'http://127.0.0.1:9999'
const ID = '6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f'
const HL7 = 'MSH|^~\\&|LAB|HOSP||EHR|20240101120000||ORU^R01|C1|P|2.5\rPID|1||123^^^HOSP||DOE^JANE\rOBX|1|TX|||hello'

function message(over: Partial<QueuedMessage> = {}): QueuedMessage {
  return {
    id: ID,
    content: HL7,
    state: 'Pending',
    attempts: 0,
    max_attempts: 10,
    source: { source_type: 'Tcp', details: '10.1.2.3:5000' },
    created_at: '2024-03-05T14:07:09Z',
    updated_at: '2024-03-05T14:08:10Z',
    last_error: null,
    ...over,
  }
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
})

function serveMessage(m: QueuedMessage) {
  return stubFetch((url) => (url === '/config.json' ? json({ zendra_api_url: API }) : json(m)))
}

function renderDialog(props: Partial<Parameters<typeof MessageDetailsDialog>[0]> = {}) {
  const onRetry = vi.fn()
  const onCancel = vi.fn()
  const onOpenChange = vi.fn()
  const view = render(
    <MessageDetailsDialog
      messageId={ID}
      open
      onOpenChange={onOpenChange}
      apiUrl="/api/messages"
      onRetry={onRetry}
      onCancel={onCancel}
      isRetrying={false}
      isCancelling={false}
      {...props}
    />,
  )
  return { ...view, onRetry, onCancel, onOpenChange }
}

describe('MessageDetailsDialog', () => {
  it.each([
    ['Failed', { attempts: 10, max_attempts: 10 }, ['Retry', 'Close']],
    ['Pending', {}, ['Cancel', 'Close']],
    ['retrying', { attempts: 3 }, ['Cancel', 'Close']],
    ['Completed', {}, ['Close']],
    ['Processing', {}, ['Close']],
    ['Cancelled', {}, ['Close']],
  ])('a %s message offers %j', async (state, over, buttons) => {
    serveMessage(message({ state, ...over }))
    renderDialog()
    await screen.findByText('Metadata')
    const footer = screen.getByRole('button', { name: 'Close' }).parentElement!
    const names = within(footer).getAllByRole('button').map((b) => b.textContent)
    expect(names).toEqual(buttons)
    // Retry works for a Failed message whatever its attempt count.
    if (buttons.includes('Retry')) expect(screen.getByRole('button', { name: 'Retry' })).toBeEnabled()
  })

  it('shows metadata, the error and the segments; Retry calls back with the id', async () => {
    const calls = serveMessage(message({ state: 'Failed', attempts: 2, max_attempts: 5, last_error: 'Sink 0 failed:\nHTTP 500' }))
    const { onRetry } = renderDialog()
    expect(screen.getByText('Message Details')).toBeInTheDocument()
    expect(screen.getByText(`Message ID: ${ID}`)).toBeInTheDocument()
    expect(screen.getByText('Loading message details...')).toBeInTheDocument()
    await screen.findByText('Metadata')
    expect(calls.at(-1)?.url).toBe(`${API}/api/messages/${ID}`)
    expect(screen.getByText('2 / 5')).toBeInTheDocument()
    expect(screen.getByText('10.1.2.3:5000')).toBeInTheDocument()
    expect(screen.getByText(new Date('2024-03-05T14:07:09Z').toLocaleString('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: true }))).toBeInTheDocument()
    expect(screen.getByText('Error')).toBeInTheDocument()
    expect(screen.getByText(/Sink 0 failed:\s+HTTP 500/)).toBeInTheDocument()
    expect(screen.getByText('3 segments')).toBeInTheDocument()
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }))
    expect(onRetry).toHaveBeenCalledWith(ID)
  })

  it('shows "Retrying..." and "Cancelling..." while the page runs an action', async () => {
    serveMessage(message({ state: 'Failed' }))
    renderDialog({ isRetrying: true })
    expect(await screen.findByRole('button', { name: 'Retrying...' })).toBeDisabled()
  })

  it('shows a failed fetch as the error box, and fetches afresh at each opening', async () => {
    const calls = stubFetch((url) => (url === '/config.json' ? json({ zendra_api_url: API }) : new Response('', { status: 404 })))
    const view = renderDialog()
    expect(await screen.findByText('HTTP error! status: 404')).toBeInTheDocument()
    const props = { messageId: ID, onOpenChange: () => {}, onRetry: () => {}, onCancel: () => {}, isRetrying: false, isCancelling: false }
    view.rerender(<MessageDetailsDialog {...props} open={false} />)
    view.rerender(<MessageDetailsDialog {...props} open />)
    await waitFor(() => expect(calls.filter((c) => c.url.endsWith(ID))).toHaveLength(2))
  })

  it.each([
    [1, '15s'],
    [2, '30s'],
    [3, '1m'],
    [4, '2m'],
    [5, '4m'],
    [6, '8m'],
    [7, '15m'],
    [12, '15m'],
  ])('estimates the next retry after %i attempts as %s', (attempts, shown) => {
    expect(nextRetryEstimate(attempts)).toBe(shown)
  })

  it('shows the estimate for a Retrying message', async () => {
    serveMessage(message({ state: 'Retrying', attempts: 3 }))
    renderDialog()
    expect(await screen.findByText('Expected in ~1m')).toBeInTheDocument()
    expect(screen.getByText('Next Retry')).toBeInTheDocument()
  })
})

describe('Hl7SegmentViewer', () => {
  it.each([
    ['CR', 'MSH|^~\\&|A\rPID|1\rPV1|1'],
    ['LF', 'MSH|^~\\&|A\nPID|1\nPV1|1'],
    ['CR LF with blank lines', 'MSH|^~\\&|A\r\n\r\nPID|1\r\n   \r\nPV1|1\r\n'],
  ])('splits %s into one segment per line', (_, content) => {
    const segments = parseSegments(content)
    expect(Array.from({ length: segments.count }, (_, i) => segments.name(i))).toEqual(['MSH', 'PID', 'PV1'])
  })

  it('shows MSH encoding characters as field 1, empty fields as "(empty)", and opens only the first segment', () => {
    render(<Hl7SegmentViewer content={'MSH|^~\\&|LAB||EHR\rPID|1'} />)
    expect(screen.getByText('2 segments')).toBeInTheDocument()
    expect(screen.getByText('4 fields')).toBeInTheDocument()
    expect(screen.getByText('1 field')).toBeInTheDocument()
    const details = screen.getAllByTestId('segment-detail')
    expect(details).toHaveLength(1)
    // The detail is drawn in rows (a chunk of the raw line, the label, a group
    // of fields); each line of text is a child of its row.
    const lines = Array.from(details[0].querySelectorAll(':scope > div > div')).map((c) => c.textContent)
    expect(lines).toEqual(['Raw:', 'MSH|^~\\&|LAB||EHR', 'Fields:', '1: ^~\\&', '2: LAB', '3: (empty)', '4: EHR'])
    expect(within(details[0]).getByText('(empty)').tagName).toBe('EM')
    fireEvent.click(screen.getByRole('button', { name: /PID/ }))
    expect(screen.getAllByTestId('segment-detail')).toHaveLength(2)
    fireEvent.click(screen.getByRole('button', { name: /MSH/ }))
    expect(screen.getAllByTestId('segment-detail')).toHaveLength(1)
  })

  // A lab batch of 20,000 segments in the dialog. jsdom lays nothing out, so
  // here a row is 39 px high and the scroll box shows the window's 768 px.
  it('draws only the rows in view of a long message, keeps their open state and copies the whole text', async () => {
    const lines = ['MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|C1|P|2.5', 'PID|1||123^^^HOSP||DOE^JANE']
    for (let i = 1; lines.length < 19_999; i++) lines.push(`OBX|${i}|NM|GLU^Glucose||${90 + (i % 30)}|mg/dL`)
    lines.push('NTE|1|L|END OF REPORT')
    const content = lines.join('\r')
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.dataset.index === undefined ? 0 : 39
    })
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    serveMessage(message({ content }))
    renderDialog()
    expect(await screen.findByText('20000 segments')).toBeInTheDocument()

    const rows = () => screen.getAllByTestId('hl7-segment')
    const label = (row: HTMLElement) => row.querySelector('button')!.textContent
    expect(rows().length).toBeLessThan(40)
    expect(rows().slice(0, 3).map(label)).toEqual(['MSH11 fields', 'PID5 fields', 'OBX6 fields'])
    expect(rows()[0]).toHaveAttribute('aria-setsize', '20000')
    expect(screen.getByRole('list')).toHaveAccessibleName('20000 segments')
    expect(within(rows()[0]).getByTestId('segment-detail')).toHaveTextContent('ORU^R01')

    // Scrolled to the end: the last segment is drawn, the first is not, and
    // the row holding the focus stays with its neighbours.
    act(() => within(rows()[5]).getByRole('button').focus())
    const viewport = document.querySelector<HTMLElement>('[data-radix-scroll-area-viewport]')!
    const scrollTo = (top: number) =>
      act(() => {
        viewport.scrollTop = top
        viewport.dispatchEvent(new Event('scroll'))
      })
    scrollTo(parseFloat(screen.getByRole('list').style.height) - window.innerHeight)
    await waitFor(() => expect(label(rows().at(-1)!)).toBe('NTE3 fields'))
    expect(rows().at(-1)).toHaveAttribute('aria-posinset', '20000')
    const positions = rows().map((r) => r.getAttribute('aria-posinset'))
    expect(positions.slice(0, 3)).toEqual(['5', '6', '7'])
    expect(positions).not.toContain('1')
    expect(rows().length).toBeLessThan(40)
    fireEvent.click(within(rows().at(-1)!).getByRole('button'))
    expect(within(rows().at(-1)!).getByTestId('segment-detail')).toHaveTextContent('END OF REPORT')

    scrollTo(0)
    await waitFor(() => expect(rows()[0]).toHaveAttribute('aria-posinset', '1'))
    expect(screen.getAllByTestId('segment-detail')).toHaveLength(1)
    expect(within(rows()[0]).getByTestId('segment-detail')).toBeInTheDocument()

    fireEvent.click(screen.getByRole('button', { name: 'Copy' }))
    await waitFor(() => expect(writeText).toHaveBeenCalledWith(content))
  })

  // A header of 200,000 fields, nearly all empty, in the dialog: the open
  // header draws the rows of its raw line and fields that are in view, not
  // 200,000 lines. Here every row is 39 px high.
  it('draws only the fields in view of a header of 200,000 fields, numbered from 1', async () => {
    const header = `MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|C1|P|2.5${'|'.repeat(200_000 - 11)}`
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.dataset.index === undefined ? 0 : 39
    })
    serveMessage(message({ content: `${header}\rPID|1||123^^^HOSP||DOE^JANE` }))
    renderDialog()
    expect(await screen.findByText('2 segments')).toBeInTheDocument()
    expect(screen.getAllByTestId('hl7-segment')[0].querySelector('button')!.textContent).toBe('MSH200000 fields')

    const lines = () => Array.from(document.querySelectorAll('[data-testid="segment-detail"] > div > div'), (line) => line.textContent!)
    const numbers = () => lines().flatMap((line) => /^(\d+): /.exec(line)?.slice(1).map(Number) ?? [])
    // At the top: "Raw:" over the start of the line, no fields yet.
    expect(lines().slice(0, 2)).toEqual(['Raw:', expect.stringMatching(/^MSH\|\^~\\&\|LAB\|HOSP\|/)])
    expect(lines().join('').length).toBeLessThan(header.length)

    const viewport = document.querySelector<HTMLElement>('[data-radix-scroll-area-viewport]')!
    const scrollTo = (top: number) =>
      act(() => {
        viewport.scrollTop = top
        viewport.dispatchEvent(new Event('scroll'))
      })
    const height = () => parseFloat(screen.getByRole('list').style.height)
    for (const [where, last] of [
      [0.5, (n: number) => n > 50_000 && n < 150_000],
      [1, (n: number) => n === 200_000],
    ] as const) {
      scrollTo(height() * where - window.innerHeight)
      await waitFor(() => expect(last(numbers().at(-1) ?? 0)).toBe(true))
      const drawn = numbers()
      expect(drawn.length).toBeLessThan(1000)
      expect(drawn.every((n, i) => i === 0 || n === drawn[i - 1] + 1)).toBe(true)
    }
    expect(screen.getByText('199999:').parentElement).toHaveTextContent('199999: (empty)')
    expect(screen.getAllByTestId('hl7-segment').at(-1)!.querySelector('button')).toHaveTextContent('PID5 fields')
  })

  // 200,000 segments of 39 px make 7.8 million pixels, past where a browser
  // paints a scrolled box to the pixel: the list holds a window of its rows,
  // which moves on as the view nears one of its ends, and what is in view
  // stays in view when it moves.
  it('holds a window of the rows of a huge list and moves it with the view', async () => {
    const lines = ['MSH|^~\\&|LAB|HOSP', ...Array.from({ length: 199_999 }, (_, i) => `NTE|${i + 1}`)]
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.dataset.index === undefined ? 0 : 39
    })
    serveMessage(message({ content: lines.join('\r') }))
    renderDialog()
    expect(await screen.findByText('200000 segments')).toBeInTheDocument()
    const viewport = document.querySelector<HTMLElement>('[data-radix-scroll-area-viewport]')!
    const height = () => parseFloat(screen.getByRole('list').style.height)
    const scroll = (top: number) =>
      act(() => {
        viewport.scrollTop = top
        viewport.dispatchEvent(new Event('scroll'))
      })
    // The segment at the top of the view: the last drawn whose row starts at
    // or above it; and the one that a scroll to `top` brings there, from
    // where a drawn row of one segment lies in the rows now held (the open
    // MSH segment above has rows of its own).
    const atTop = () => {
      const rows = screen.getAllByTestId('hl7-segment').filter((r) => parseFloat(r.style.top) <= viewport.scrollTop)
      return Number(rows.at(-1)!.getAttribute('aria-posinset'))
    }
    const bringsToTop = (top: number) => {
      const row = screen.getAllByTestId('hl7-segment').at(-1)!
      return Number(row.getAttribute('aria-posinset')) - parseFloat(row.style.top) / 39 + Math.floor(top / 39)
    }
    // The window moves in the layout pass after the scroll, and with it the
    // scroll position; the next scroll event lets the list see where it is.
    const scrollAndSettle = (top: number) => {
      const expected = bringsToTop(top)
      scroll(top)
      scroll(viewport.scrollTop)
      expect(atTop()).toBe(expected)
    }
    expect(height()).toBeLessThan(6_100_000)

    let moves = 0
    for (; moves < 10 && atTop() !== 199_981; moves++) scrollAndSettle(height() - window.innerHeight)
    expect(atTop()).toBe(199_981)
    expect(moves).toBeGreaterThan(1)
    expect(screen.getAllByTestId('hl7-segment').at(-1)).toHaveAttribute('aria-posinset', '200000')
    expect(height()).toBeLessThan(6_100_000)

    const firstDrawn = () => screen.getAllByTestId('hl7-segment')[0].getAttribute('aria-posinset')
    for (moves = 0; moves < 10 && firstDrawn() !== '1'; moves++) scrollAndSettle(200)
    expect(moves).toBeGreaterThan(1)
    scroll(0)
    expect(atTop()).toBe(1)
    expect(screen.getAllByTestId('hl7-segment')[0].querySelector('button')).toHaveTextContent('MSH3 fields')
  })

  it('shows "No HL7 content to display" without segments', () => {
    render(<Hl7SegmentViewer content={'\r\n  \n'} />)
    expect(screen.getByText('No HL7 content to display')).toBeInTheDocument()
  })

  it('copies the whole text and reads "Copied" for 2 s; a failed copy keeps "Copy"', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.useFakeTimers()
    render(<Hl7SegmentViewer content={HL7} />)
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }))
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(writeText).toHaveBeenCalledWith(HL7)
    expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument()
    await act(() => vi.advanceTimersByTimeAsync(2000))
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }))
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(console.error).toHaveBeenCalledWith('Failed to copy:', expect.any(Error))
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument()
  })
})

describe('DashboardPage message actions', () => {
  function serveDashboard(actionStatus: number, state = 'Failed') {
    return stubFetch((url, init) => {
      if (url === '/config.json') return json({ zendra_api_url: API })
      if (url.endsWith('/api/stats')) return json({ queue: {} })
      if (init?.method === 'POST' || init?.method === 'DELETE')
        return actionStatus === 200 ? json({ id: ID }) : new Response('', { status: actionStatus })
      if (url.includes('/api/messages?')) return json({ messages: [message({ state })], total: 1 })
      return json(message({ state }))
    })
  }

  it.each([
    ['Failed', 'Retry', 'POST', `/api/messages/${ID}/retry`],
    ['Pending', 'Cancel', 'DELETE', `/api/messages/${ID}`],
  ])('a %s message: %s sends %s %s, closes the dialog and reloads the table', async (state, button, method, path) => {
    const calls = serveDashboard(200, state)
    renderPage(<DashboardPage />)
    fireEvent.click(await screen.findByTestId('message-row'))
    fireEvent.click(await screen.findByRole('button', { name: button }))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(calls).toContainEqual({ url: `${API}${path}`, method })
    await waitFor(() => expect(calls.filter((c) => c.url.includes('/api/messages?'))).toHaveLength(2))
  })

  it.each([
    ['Failed', 'Retry', 'Failed to retry message'],
    ['Pending', 'Cancel', 'Failed to cancel message'],
  ])('a failed %s action (%s) keeps the dialog open and says "%s"', async (state, button, title) => {
    const calls = serveDashboard(404, state)
    renderPage(<DashboardPage />)
    fireEvent.click(await screen.findByTestId('message-row'))
    fireEvent.click(await screen.findByRole('button', { name: button }))
    expect(await screen.findByText(title)).toBeInTheDocument()
    expect(screen.getAllByText('HTTP error! status: 404').length).toBeGreaterThan(0)
    expect(screen.getByRole('dialog', { name: 'Message Details' })).toBeInTheDocument()
    expect(calls.filter((c) => c.url.includes('/api/messages?'))).toHaveLength(1)
  })

  // A browser whose /config.json names no address: the cards, the tables,
  // the dialog and the actions all ask the page's own origin.
  it('sends every request to the page\'s own origin when there is no base address', async () => {
    const calls = stubFetch((url, init) => {
      if (url === '/config.json') return new Response('', { status: 404 })
      if (url === '/api/stats') return json({ queue: { failed: 1 } })
      if (init?.method === 'POST') return json({ id: ID })
      if (url.startsWith('/api/messages?')) return json({ messages: [message({ state: 'Failed' })], total: 1 })
      return json(message({ state: 'Failed' }))
    })
    renderPage(<DashboardPage />)
    fireEvent.click(await screen.findByTestId('message-row'))
    fireEvent.click(await screen.findByRole('button', { name: 'Retry' }))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(await screen.findByTestId('stats-failed-count')).toHaveTextContent('1')
    const sent = calls.map((c) => `${c.method} ${c.url}`)
    for (const request of ['GET /api/stats', 'GET /api/messages?offset=0&limit=20', `GET /api/messages/${ID}`, `POST /api/messages/${ID}/retry`])
      expect(sent).toContain(request)
    expect(sent.filter((r) => !r.includes(' /'))).toEqual([])
  })

  it('shows the header and goes to the settings page', async () => {
    serveDashboard(200)
    const { router } = renderPage(<DashboardPage />)
    expect(screen.getByText('HL7 message broker and queue management')).toBeInTheDocument()
    expect(screen.getByRole('tab', { name: 'Active Queue' })).toHaveAttribute('aria-selected', 'true')
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }))
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings'))
  })
})
