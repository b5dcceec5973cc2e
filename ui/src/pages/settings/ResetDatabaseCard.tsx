import { useState } from 'react'
import { AlertTriangle } from 'lucide-react'
import { toast } from 'sonner'
import { Button } from '@/components/ui/button'
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card'
import { reloadPage } from '@/lib/reload'
import { errorText, invoke } from '@/lib/shell'
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '@/shared/alert-dialog'

// The danger zone: "Reset Database" asks first, then has the application
// empty the queue and restart the broker, and reloads the page a second
// after it succeeds.
export function ResetDatabaseCard() {
  const [confirming, setConfirming] = useState(false)

  const resetDatabase = async () => {
    try {
      await invoke('reset_zendra_database', {})
      toast.success('Database reset successfully', {
        description: 'All messages have been deleted and the service has been restarted',
      })
      setTimeout(() => reloadPage(), 1000)
    } catch (error) {
      console.error('Database reset error:', error)
      toast.error('Failed to reset database', { description: errorText(error) })
    }
  }

  return (
    <>
      <Card className="border-red-500">
        <CardHeader>
          <CardTitle className="flex items-center gap-2 text-red-600">
            <AlertTriangle className="size-5" />
            Danger Zone
          </CardTitle>
          <CardDescription>Irreversible and destructive actions</CardDescription>
        </CardHeader>
        <CardContent>
          <div className="flex items-center justify-between gap-4">
            <div>
              <p className="font-medium">Reset Database</p>
              <p className="text-muted-foreground text-sm">Delete all messages and queue data. This action cannot be undone.</p>
            </div>
            <Button variant="destructive" onClick={() => setConfirming(true)}>
              Reset Database
            </Button>
          </div>
        </CardContent>
      </Card>

      <AlertDialog open={confirming} onOpenChange={setConfirming}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Are you absolutely sure?</AlertDialogTitle>
            <AlertDialogDescription>
              This will permanently delete all messages and queue data from the database. This action cannot be undone and all
              message history will be lost.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <AlertDialogAction destructive onClick={() => void resetDatabase()}>
              Yes, reset database
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </>
  )
}
