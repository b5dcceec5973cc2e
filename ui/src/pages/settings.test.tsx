import { act, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installShell, renderPage } from '@/test/helpers'
import { ZENDRA_CONFIGURATION_KEY, type ZendraConfiguration } from '@/shared/useZendraConfiguration'
import { reloadPage } from '@/lib/reload'
import { SettingsPage } from './settings'
import { buildConfig, formFromConfig, initialFormValues, withoutSecrets } from './settingsForm'

vi.mock('@/lib/reload', () => ({ reloadPage: vi.fn() }))

const SECRET = 'hunter22'
const loaded: ZendraConfiguration = {
  tcp: { host: '0.0.0.0', port: 7700, enabled: true, frame_memory_budget: 33554432 },
  watcher: { enabled: true, directory: '/data/inbox' },
  msh_overrides: { sending_application: 'ZENDRA', sending_facility: null, processing_id: 'T', regenerate_timestamp: true, regenerate_control_id: null },
  sinks: [
    { type: 'webhook', url: 'https://hooks.example/a', secret: SECRET, timeout: 15 },
    { type: 'webhook', url: 'http://127.0.0.1:7500/hl7', secret: null, timeout: 0 },
  ],
  workers: { count: 2, max_attempts: 5 },
  api: { host: '127.0.0.1', port: 7888, enabled: true },
  lumo: { data_dir: '/data/queue', cache_size: 1048576 },
}
const external: ZendraConfiguration = {
  tcp: { host: '0.0.0.0', port: 7700, enabled: true },
  watcher: { enabled: false },
  msh_overrides: {},
  sinks: [],
}

// Member names, in order, at every level: the order is what the save
// command's reader and the written file follow.
function shape(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(shape)
  if (value && typeof value === 'object') return Object.entries(value).map(([k, v]) => [k, shape(v)])
  return value
}

describe('the configuration the page sends', () => {
  it('follows the loaded configuration, member by member and in order, keeping the storage section and the members the form does not edit', () => {
    const sent = buildConfig(formFromConfig(loaded, initialFormValues))
    expect(shape(sent)).toEqual(
      shape({
        tcp: { host: '0.0.0.0', port: 7700, enabled: true, frame_memory_budget: 33554432 },
        api: { port: 7888, host: '127.0.0.1', enabled: true },
        workers: { count: 2, max_attempts: 5 },
        watcher: { enabled: true, directory: '/data/inbox' },
        msh_overrides: { sending_application: 'ZENDRA', processing_id: 'T', regenerate_timestamp: true, regenerate_control_id: false },
        sinks: [
          { type: 'webhook', url: 'https://hooks.example/a', secret: SECRET, timeout: 15 },
          { type: 'webhook', url: 'http://127.0.0.1:7500/hl7', timeout: 30 },
        ],
        lumo: { data_dir: '/data/queue', cache_size: 1048576 },
      }),
    )
  })

  it('sends the initial values when nothing loaded: flags only for empty overrides, no directory, no sinks', () => {
    expect(buildConfig(initialFormValues)).toEqual({
      tcp: { host: '0.0.0.0', port: 7700, enabled: true },
      api: { port: 7888, host: '127.0.0.1', enabled: true },
      workers: { count: 4, max_attempts: 10 },
      watcher: { enabled: false },
      msh_overrides: { regenerate_timestamp: false, regenerate_control_id: false },
      sinks: [],
    })
  })

  it('keeps the initial api and workers values for the external-mode reply', () => {
    const sent = buildConfig(formFromConfig(external, initialFormValues))
    expect(sent.api).toEqual({ port: 7888, host: '127.0.0.1', enabled: true })
    expect(sent.workers).toEqual({ count: 4, max_attempts: 10 })
    expect(sent).not.toHaveProperty('lumo')
  })

  it.each([
    ['', 0],
    ['8080', 8080],
    ['abc', 0],
  ])('a port field holding "%s" is sent as %i', (text, port) => {
    expect((buildConfig({ ...initialFormValues, tcpPort: text }).tcp as { port: number }).port).toBe(port)
  })

  it('leaves secrets out of the logged copy only', () => {
    const config = buildConfig(formFromConfig(loaded, initialFormValues))
    expect(JSON.stringify(withoutSecrets(config))).not.toContain(SECRET)
    expect(JSON.stringify(config)).toContain(SECRET)
  })
})

describe('SettingsPage', () => {
  let invoke: ReturnType<typeof installShell>
  let saveResult: () => unknown
  let resetResult: () => unknown
  let restartResult: () => unknown
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    saveResult = () => null
    resetResult = () => null
    restartResult = () => null
    invoke = installShell({
      get_zendra_configuration: () => structuredClone(loaded),
      save_zendra_configuration: () => saveResult(),
      reset_zendra_database: () => resetResult(),
      'plugin:process|restart': () => restartResult(),
    })
  })

  async function shown() {
    const view = renderPage(<SettingsPage />, { path: '/settings' })
    await screen.findByText('TCP Server Settings')
    await waitFor(() => expect(screen.getByLabelText('Directory Path')).toHaveValue('/data/inbox'))
    return view
  }
  const sentConfig = () => invoke.mock.calls.find(([c]) => c === 'save_zendra_configuration')?.[1]?.config as Record<string, unknown>

  async function save() {
    fireEvent.click(screen.getByRole('button', { name: 'Save Configuration' }))
    const confirm = await screen.findByRole('alertdialog', { name: 'Save Configuration?' })
    expect(confirm).toHaveTextContent('This will save your configuration changes. You will need to restart the application for the changes to take effect.')
    fireEvent.click(within(confirm).getByRole('button', { name: 'Save Configuration' }))
  }

  it('fills the form from the running configuration and shows each secret as dots only', async () => {
    await shown()
    expect(screen.getByLabelText('Host', { selector: '#tcp-host' })).toHaveValue('0.0.0.0')
    expect(screen.getByLabelText('Worker Count')).toHaveValue(2)
    expect(screen.getByLabelText('Max Retry Attempts')).toHaveValue(5)
    expect(screen.getByLabelText('Sending Application (MSH-3)')).toHaveValue('ZENDRA')
    expect(screen.getByRole('switch', { name: 'Regenerate Message Timestamp (MSH-7)' })).toBeChecked()
    expect(screen.getByRole('switch', { name: 'Regenerate Message Control ID (MSH-10)' })).not.toBeChecked()
    const rows = screen.getAllByTestId('sink-row')
    expect(rows.map((r) => r.querySelectorAll('td')[1].textContent)).toEqual(['••••••••', 'None'])
    expect(document.body.textContent).not.toContain(SECRET)
  })

  it('follows a changed running configuration, a processing id that went away included', async () => {
    const { client } = await shown()
    const select = screen.getByRole('combobox', { name: 'Processing ID (MSH-11)' })
    expect(select).toHaveTextContent('T - Test')
    act(() => {
      client.setQueryData(ZENDRA_CONFIGURATION_KEY, { ...loaded, msh_overrides: { sending_application: 'OTHER' } })
    })
    await waitFor(() => expect(screen.getByLabelText('Sending Application (MSH-3)')).toHaveValue('OTHER'))
    expect(select).toHaveTextContent('None (optional)')
    act(() => {
      client.setQueryData(ZENDRA_CONFIGURATION_KEY, { ...loaded, msh_overrides: { processing_id: 'D' } })
    })
    await waitFor(() => expect(select).toHaveTextContent('D - Debug'))
  })

  it('saves the edited form, logs it without secrets and offers the restart', async () => {
    await shown()
    fireEvent.change(screen.getByLabelText('Port', { selector: '#tcp-port' }), { target: { value: '' } })
    fireEvent.click(screen.getByText('Enabled', { selector: 'label[for="watcher-enabled"]' }))
    fireEvent.change(screen.getByLabelText('Sending Application (MSH-3)'), { target: { value: '' } })
    await save()
    await screen.findByText('Configuration saved successfully')
    const config = sentConfig()
    expect(config.tcp).toEqual({ host: '0.0.0.0', port: 0, enabled: true, frame_memory_budget: 33554432 })
    expect(config.watcher).toEqual({ enabled: false, directory: '/data/inbox' })
    expect(config.msh_overrides).toEqual({ processing_id: 'T', regenerate_timestamp: true, regenerate_control_id: false })
    expect(config.lumo).toEqual(loaded.lumo)
    const logged = vi.mocked(console.log).mock.calls.find(([t]) => t === 'Saving configuration:')
    expect(JSON.stringify(logged)).not.toContain(SECRET)

    const restart = await screen.findByRole('alertdialog', { name: 'Configuration Saved Successfully' })
    expect(restart).toHaveTextContent('Your configuration has been saved. The application must be restarted for the changes to take effect.')
    restartResult = () => {
      throw 'plugin:process|restart not allowed'
    }
    fireEvent.click(within(restart).getByRole('button', { name: 'Restart Now' }))
    await screen.findByText('Failed to restart application')
    expect(screen.getByText('Please restart manually')).toBeInTheDocument()
    expect(invoke).toHaveBeenCalledWith('plugin:process|restart', {})
    expect(console.error).toHaveBeenCalledWith('Failed to restart application:', 'plugin:process|restart not allowed')
  })

  it('shows the command text when the save is refused and keeps the form', async () => {
    saveResult = () => {
      throw 'Configuration validation failed: At least one sink must be configured'
    }
    await shown()
    for (const button of screen.getAllByRole('button', { name: /^Delete sink/ })) fireEvent.click(button)
    expect(screen.getByText('No webhook sinks configured')).toBeInTheDocument()
    await save()
    await screen.findByText('Failed to save configuration')
    expect(screen.getByText('Configuration validation failed: At least one sink must be configured')).toBeInTheDocument()
    expect(sentConfig().sinks).toEqual([])
    expect(screen.getByLabelText('Worker Count')).toHaveValue(2)
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  it('adds, edits, cancels an edit of and deletes sinks', async () => {
    await shown()
    fireEvent.click(screen.getByRole('button', { name: 'Add Sink' }))
    let dialog = await screen.findByRole('dialog', { name: 'Add Webhook Sink' })
    expect(within(dialog).getByLabelText('Secret (optional)')).toHaveAttribute('type', 'password')
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add Sink' }))
    expect(await screen.findByText('Please enter a webhook URL')).toBeInTheDocument()
    fireEvent.change(within(dialog).getByLabelText('Webhook URL'), { target: { value: 'https://new.example/x' } })
    fireEvent.change(within(dialog).getByLabelText('Secret (optional)'), { target: { value: 'abc' } })
    fireEvent.change(within(dialog).getByLabelText('Timeout (seconds)'), { target: { value: '0' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add Sink' }))
    await screen.findByText('Webhook sink added successfully')
    expect(screen.getAllByTestId('sink-row')).toHaveLength(3)
    expect(screen.getAllByTestId('sink-row')[2]).toHaveTextContent('https://new.example/x•••')

    // An edit that is cancelled changes nothing.
    fireEvent.click(screen.getByRole('button', { name: 'Edit sink https://hooks.example/a' }))
    dialog = await screen.findByRole('dialog', { name: 'Edit Webhook Sink' })
    expect(within(dialog).getByLabelText('Secret (optional)')).toHaveValue(SECRET)
    expect(within(dialog).getByLabelText('Timeout (seconds)')).toHaveValue(15)
    fireEvent.change(within(dialog).getByLabelText('Webhook URL'), { target: { value: 'https://changed.example' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }))
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull())
    expect(screen.getAllByTestId('sink-row')[0]).toHaveTextContent('https://hooks.example/a')

    fireEvent.click(screen.getByRole('button', { name: 'Edit sink http://127.0.0.1:7500/hl7' }))
    dialog = await screen.findByRole('dialog', { name: 'Edit Webhook Sink' })
    fireEvent.change(within(dialog).getByLabelText('Webhook URL'), { target: { value: 'http://127.0.0.1:7501/hl7' } })
    fireEvent.click(within(dialog).getByRole('button', { name: 'Update Sink' }))
    await screen.findByText('Webhook sink updated successfully')

    fireEvent.click(screen.getByRole('button', { name: 'Delete sink https://hooks.example/a' }))
    expect((await screen.findAllByText('Webhook sink deleted successfully')).length).toBeGreaterThan(0)
    await save()
    await screen.findByText('Configuration saved successfully')
    expect(sentConfig().sinks).toEqual([
      { type: 'webhook', url: 'http://127.0.0.1:7501/hl7', timeout: 30 },
      { type: 'webhook', url: 'https://new.example/x', secret: 'abc', timeout: 30 },
    ])
  })

  it('resets the database after confirmation and reloads the page 1 s later', async () => {
    await shown()
    vi.useFakeTimers()
    fireEvent.click(screen.getByRole('button', { name: 'Reset Database' }))
    const confirm = screen.getByRole('alertdialog', { name: 'Are you absolutely sure?' })
    expect(confirm).toHaveTextContent(
      'This will permanently delete all messages and queue data from the database. This action cannot be undone and all message history will be lost.',
    )
    fireEvent.click(within(confirm).getByRole('button', { name: 'Yes, reset database' }))
    await act(() => vi.advanceTimersByTimeAsync(0))
    expect(invoke).toHaveBeenCalledWith('reset_zendra_database', {})
    expect(screen.getByText('Database reset successfully')).toBeInTheDocument()
    expect(screen.getByText('All messages have been deleted and the service has been restarted')).toBeInTheDocument()
    await act(() => vi.advanceTimersByTimeAsync(999))
    expect(reloadPage).not.toHaveBeenCalled()
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(reloadPage).toHaveBeenCalledTimes(1)
  })

  it('reports a failed reset with the command text and stays', async () => {
    vi.mocked(reloadPage).mockClear()
    resetResult = () => {
      throw 'Failed to restart service after reset: port 7700 in use'
    }
    await shown()
    fireEvent.click(screen.getByRole('button', { name: 'Reset Database' }))
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Yes, reset database' }))
    await screen.findByText('Failed to reset database')
    expect(screen.getByText('Failed to restart service after reset: port 7700 in use')).toBeInTheDocument()
    expect(console.error).toHaveBeenCalledWith('Database reset error:', 'Failed to restart service after reset: port 7700 in use')
    expect(reloadPage).not.toHaveBeenCalled()
  })

  it('goes back to the dashboard', async () => {
    const { router } = await shown()
    fireEvent.click(screen.getByRole('button', { name: 'Dashboard' }))
    await waitFor(() => expect(router.state.location.pathname).toBe('/'))
  })
})
