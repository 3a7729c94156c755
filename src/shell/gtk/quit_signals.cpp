/*
 * Makes three Unix signals end the innermost GTK main loop, through GLib sources that stay
 * installed.
 */
#include "shell/gtk/quit_signals.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "app/logger.h"

namespace kx::shell {

void quit_loop_on_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer number) -> gboolean {
          log::info(log::kLib, "Получен сигнал {}: выход", GPOINTER_TO_INT(number));
          // With no loop running there is nothing to quit, so the signal is just logged.
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        GINT_TO_POINTER(sig));
}

}  // namespace kx::shell
