"""A second link pasted while a download runs waits in the queue and starts by itself after it."""
import unittest

from flows import Flow


class QueueFlow(unittest.TestCase):
    def test_two_links_one_after_the_other(self):
        with Flow() as f:
            app = f.app
            f.start_held_download()

            # While busy the bar's button queues the link instead of fetching it.
            app.run("document.querySelector('input.url-input').select()")
            app.type_into("input.url-input", f.link("second"))
            app.press("В очередь")
            panel = app.wait_for(lambda: app.text_of(".queue-panel"), what="the queue panel")
            self.assertIn("В очереди: 1", panel)
            self.assertIn(f.link("second"), panel)
            self.assertEqual(app.text_of(".download-card .dl-title"), "Длинное видео")
            f.shoot("progress-queue")

            f.media.open_gate()
            # The first ends, the second starts on its own with the automatic choice and ends too.
            app.wait_for(lambda: [e["title"] for e in f.history()] == ["Второе видео", "Длинное видео"], timeout=90,
                         what="both downloads in the history")
            f.wait_status("готово")
            self.assertEqual(app.text_of(".download-card .dl-title"), "Второе видео")
            self.assertIsNone(app.text_of(".queue-panel"))
            self.assertIsNone(app.local_storage("kx-queue-v1"))
            self.assertEqual(f.files(), ["Второе видео.mp4", "Длинное видео.mp4"])
            self.assertEqual(f.history()[0]["videoUrl"], f.link("second"))


if __name__ == "__main__":
    unittest.main()
