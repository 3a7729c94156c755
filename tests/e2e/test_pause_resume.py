"""Pause a running download and resume it: the same job continues where the file stopped."""
import unittest

from flows import Flow


class PauseResumeFlow(unittest.TestCase):
    def test_pause_then_resume(self):
        with Flow() as f:
            app = f.app
            f.start_held_download()
            self.assertIsNotNone(app.button("Отменить"))
            f.shoot("progress")

            # A double-click on «Пауза» pauses: the «Продолжить» that takes its place once the run has
            # stopped ignores the second click.
            app.clicks_at(app.enabled_button("Пауза"), count=2, gap_ms=80)
            f.wait_status("пауза")
            [job] = f.resumable()
            self.assertEqual(job["url"], f.link("gated"))
            self.assertEqual(job["output_dir"], str(f.downloads))
            self.assertTrue(any(n.endswith(".part") for n in f.files()), f.files())
            self.assertIsNone(app.button("Пауза"))
            # Nothing flows while paused: the card keeps the sizes and drops the speed and time left.
            details = app.text_of(".download-card .dl-details") or ""
            self.assertRegex(details, r"^\S+ \S+ / \S+ \S+$")
            self.assertEqual(f.history(), [])  # a pause is not an end
            # Left alone, the paused window comes to rest: nothing on the page keeps animating.
            app.wait_for(lambda: "at-rest" in app.run("return document.querySelector('.app').className"),
                         timeout=60, what="the page at rest")
            running = app.run("return document.getAnimations().filter(a => a.playState === 'running')"
                              ".map(a => a.animationName || 'transition')")
            self.assertEqual(running, [])

            # A double-click on «Продолжить» resumes once: the «Пауза» that takes its place ignores
            # the second click.
            app.clicks_at(app.enabled_button("Продолжить"), count=2, gap_ms=80)
            app.wait_for(lambda: app.button("Пауза"), what="the resumed card")
            f.media.open_gate()
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), ["Длинное видео.mp4"])
            # The ended job leaves resumable.json just after the final event.
            app.wait_for(lambda: f.resumable() == [], what="the ended job gone from resumable.json")
            # The second run asked only for the rest of the file.
            ranges = [r.split()[2] for r in f.media.requests() if r.split()[1] == "/gate/g/big.mp4"]
            self.assertEqual(ranges[0], "-", ranges)
            self.assertRegex(ranges[-1], r"^bytes=[1-9]\d*-$")
            [entry] = f.history()
            self.assertEqual(entry["title"], "Длинное видео")


if __name__ == "__main__":
    unittest.main()
