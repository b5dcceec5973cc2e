import { useEffect, useState } from 'react'
import { invoke } from '@/lib/shell'

export type ServiceMode = 'embedded' | 'external'

// The service mode, asked once per page life; null when unknown.
export function useServiceMode(): ServiceMode | null {
  const [mode, setMode] = useState<ServiceMode | null>(null)
  useEffect(() => {
    let live = true
    invoke<string>('get_service_mode', {}).then(
      (reply) => {
        if (live) setMode(reply === 'embedded' ? 'embedded' : 'external')
      },
      () => {
        if (live) setMode(null)
      },
    )
    return () => {
      live = false
    }
  }, [])
  return mode
}
