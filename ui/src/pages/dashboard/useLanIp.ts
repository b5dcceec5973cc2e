import { useEffect, useState } from 'react'
import { invoke, isShell } from '@/lib/shell'

// The machine's address on the local network, asked once per page life and
// only inside the desktop window; null when unknown.
export function useLanIp(): string | null {
  const [ip, setIp] = useState<string | null>(null)
  useEffect(() => {
    if (!isShell()) return
    let live = true
    invoke<string | null>('get_lan_ip', {}).then(
      (reply) => {
        if (typeof reply === 'string' && reply !== '') {
          console.log('[useLanIp] Detected LAN IP:', reply)
          if (live) setIp(reply)
        } else {
          console.log('[useLanIp] Failed to detect LAN IP, will use fallback')
        }
      },
      (error) => console.error('[useLanIp] Error getting LAN IP:', error),
    )
    return () => {
      live = false
    }
  }, [])
  return ip
}
