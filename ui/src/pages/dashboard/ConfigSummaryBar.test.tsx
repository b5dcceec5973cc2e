import { fireEvent, render, screen, within } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import type { ZendraConfiguration } from '@/shared/useZendraConfiguration'
import { ConfigSummaryBar, overrideCount, watchLabel } from './ConfigSummaryBar'

const embedded: ZendraConfiguration = {
  tcp: { host: '0.0.0.0', port: 7700, enabled: true },
  watcher: { enabled: true, directory: '/home/ann/.local/share/zendra/data/inbox' },
  msh_overrides: { sending_application: 'ZENDRA', sending_facility: '', processing_id: 'P', regenerate_timestamp: true, regenerate_control_id: false },
  sinks: [
    { type: 'webhook', url: 'https://a.example/hook', secret: 's3cret-value', timeout: 30 },
    { type: 'webhook', url: 'http://b.example/in', secret: null, timeout: 30 },
  ],
}
// What the application answers in external mode.
const external: ZendraConfiguration = {
  tcp: { host: '0.0.0.0', port: 7700, enabled: true },
  watcher: { enabled: false },
  msh_overrides: {},
  sinks: [],
}

function badges() {
  return within(screen.getByTestId('config-summary'))
    .getAllByText((_, el) => el?.getAttribute('data-variant') !== null && el?.tagName === 'SPAN')
    .map((el) => ({ text: el.textContent, variant: el.getAttribute('data-variant') }))
}

async function tooltipOf(label: string): Promise<string> {
  fireEvent.focus(screen.getByText(label).closest('[tabindex]')!)
  const tip = await screen.findByRole('tooltip')
  return tip.textContent ?? ''
}

describe('ConfigSummaryBar', () => {
  it('shows the badges of an embedded configuration, with 0.0.0.0 replaced by the LAN address', () => {
    render(<ConfigSummaryBar config={embedded} mode="embedded" lanIp="192.168.1.20" />)
    expect(badges()).toEqual([
      { text: 'Embedded', variant: 'default' },
      { text: 'TCP: 192.168.1.20:7700', variant: 'default' },
      { text: 'Watching inbox', variant: 'default' },
      { text: 'MSH: 3 active', variant: 'default' },
      { text: '2 sinks', variant: 'default' },
    ])
  })

  it('shows the external-mode reply as External, port 7700, not watching, no overrides, no sinks', () => {
    render(<ConfigSummaryBar config={external} mode="external" lanIp={null} />)
    expect(badges()).toEqual([
      { text: 'External', variant: 'outline' },
      { text: 'TCP: 127.0.0.1:7700', variant: 'default' },
      { text: 'Not watching', variant: 'secondary' },
      { text: 'MSH: None', variant: 'secondary' },
      { text: 'No sinks', variant: 'secondary' },
    ])
  })

  it('leaves the mode badge out when the mode is unknown and keeps a host that is not 0.0.0.0', () => {
    render(<ConfigSummaryBar config={{ ...external, tcp: { host: '10.0.0.5', port: 2575, enabled: false }, sinks: [embedded.sinks![1]] }} mode={null} lanIp="192.168.1.20" />)
    expect(badges().map((b) => b.text)).toEqual(['TCP: 10.0.0.5:2575', 'Not watching', 'MSH: None', '1 sink'])
    expect(badges()[0].variant).toBe('secondary')
  })

  it.each([
    ['TCP: 192.168.1.20:7700', 'MLLP TCP ServerHost: 192.168.1.20Port: 7700Status: Enabled ✓'],
    ['Watching inbox', 'File WatcherDirectory: /home/ann/.local/share/zendra/data/inboxStatus: Enabled ✓'],
    ['MSH: 3 active', 'HL7 MSH Overrides• Sending App: ZENDRA• Processing ID: P• Regenerate Timestamp ✓'],
    ['2 sinks', 'Webhook Sinks• https://a.example/hook 🔒• http://b.example/in '],
    ['Embedded', 'Service ModeMode: Embedded ⚡Running as in-process library'],
  ])('tooltip of "%s"', async (label, text) => {
    render(<ConfigSummaryBar config={embedded} mode="embedded" lanIp="192.168.1.20" />)
    expect(await tooltipOf(label)).toContain(text)
  })

  it('never shows a sink secret', async () => {
    render(<ConfigSummaryBar config={embedded} mode="embedded" lanIp={null} />)
    await tooltipOf('2 sinks')
    expect(document.body.textContent).not.toContain('s3cret-value')
  })

  it.each([
    [null, 'MSH: None', 'No overrides configured'],
    [{}, 'MSH: None', 'No overrides configured'],
  ])('overrides %o show "%s" with "%s"', async (msh, label, line) => {
    render(<ConfigSummaryBar config={{ ...external, msh_overrides: msh }} mode={null} lanIp={null} />)
    expect(await tooltipOf(label)).toContain(line)
  })

  it('counts only non-empty texts and true flags, and names the last part of a watch folder', () => {
    expect(overrideCount({ sending_application: 'A', receiving_facility: '', regenerate_timestamp: false, regenerate_control_id: true })).toBe(2)
    expect(overrideCount(null)).toBe(0)
    expect(watchLabel('/data/inbox')).toBe('inbox')
    expect(watchLabel('/data/inbox/')).toBe('/data/inbox/')
    expect(watchLabel('C:\\hl7\\in')).toBe('C:\\hl7\\in')
  })
})
