import { useQuery } from '@tanstack/react-query'
import { invoke } from '@/lib/shell'

// The broker configuration as the application reports it (the `Config` of
// the running broker, as JSON). Only the fields the pages read are typed.
export interface SinkJson {
  type?: string
  url?: string
  secret?: string | null
  timeout?: number | null
}
export interface MshOverridesJson {
  sending_application?: string | null
  sending_facility?: string | null
  receiving_application?: string | null
  receiving_facility?: string | null
  processing_id?: string | null
  regenerate_timestamp?: boolean | null
  regenerate_control_id?: boolean | null
}
export interface ZendraConfiguration {
  // The broker may send members the page does not edit (the intake's
  // frame_memory_budget); the save sends them back as they came.
  tcp?: { host?: string; port?: number; enabled?: boolean; [member: string]: unknown }
  watcher?: { enabled?: boolean; directory?: string | null }
  msh_overrides?: MshOverridesJson | null
  sinks?: SinkJson[]
  workers?: { count?: number; max_attempts?: number; [member: string]: unknown }
  api?: { host?: string; port?: number; enabled?: boolean; [member: string]: unknown }
  lumo?: Record<string, unknown> | null
}

export const ZENDRA_CONFIGURATION_KEY = ['zendra-configuration']

export function useZendraConfiguration() {
  return useQuery({
    queryKey: ZENDRA_CONFIGURATION_KEY,
    queryFn: async () => {
      try {
        return await invoke<ZendraConfiguration>('get_zendra_configuration', {})
      } catch (error) {
        console.error('Failed to fetch Zendra configuration:', error)
        throw error
      }
    },
    staleTime: 5000,
    refetchInterval: 30000,
    refetchIntervalInBackground: true,
    refetchOnMount: true,
  })
}
