import { isNotificationPermitted, requestNotificationPermission, sendNotification } from './shell';

/** Shows a desktop notification when permitted; every failure is silent. */
export async function notifyDesktop(title: string, body: string): Promise<void> {
  try {
    if (!(await isNotificationPermitted())) {
      if ((await requestNotificationPermission()) !== 'granted') return;
    }
    await sendNotification(title, body);
  } catch {
    /* notifications are best effort */
  }
}
