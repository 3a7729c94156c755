"""A banner goes once what it told of no longer holds: the queue's error once the queue runs again,
the refusal of «Продолжить» once that job has been resumed, a stored job once its link is downloaded
into its folder again."""
import json
import unittest

from flows import TITLES, Flow


class StaleBanners(unittest.TestCase):
    def test_a_failed_queue_item_is_no_longer_reported_once_the_queue_runs_again(self):
        with Flow() as f:
            app = f.app
            gone = "https://www.youtube.com/watch?v=kxgone_____"
            f.map_link(gone, "missing.html")
            f.seed_queue(gone, f.link("quick"))
            app.press("Запустить", timeout=60)  # the page starts first, slowly on a busy machine
            app.wait_for(lambda: any(a.startswith("Очередь:") for a in f.alerts()), timeout=30, what="the queue's error")
            app.press_css(".queue-panel button[aria-label='Убрать из очереди']")
            app.press("Запустить")
            app.wait_for(lambda: [e["title"] for e in f.history()] == [TITLES["quick"]], timeout=90,
                         what="the next item downloaded")
            self.assertEqual(f.alerts(), [])

    def test_a_refused_resume_is_no_longer_reported_once_the_job_is_resumed(self):
        f = Flow()
        self.addCleanup(f.close)
        f.seed_resumable("quick")
        app = f.start()
        app.wait_for(lambda: app.text_of(".resumable"), what="the resumable banner")
        f.start_held_download()
        app.press("Продолжить", within=".resumable")
        app.wait_for(lambda: any(a.startswith("Сейчас идёт другая загрузка") for a in f.alerts()), what="the refusal")
        f.media.open_gate()
        f.wait_status("готово")
        app.press("Продолжить", within=".resumable")
        app.wait_for(lambda: app.text_of(".download-card .dl-title") == TITLES["quick"], what="the job resumed")
        f.wait_status("готово")
        self.assertEqual(f.alerts(), [])

    def test_a_stored_job_leaves_the_banner_once_its_link_is_downloaded_into_its_folder(self):
        f = Flow()
        self.addCleanup(f.close)
        f.seed_resumable("quick", "second")
        # A third job whose run finished though the store kept it (its data folder was read-only then):
        # its file took its final name, and nothing of it is left to resume.
        stored = f.resumable()
        tag = "kx-0000abcd"
        stored.append({**stored[0], "id": "job-done", "url": f.link("gated"), "title": TITLES["gated"], "file_tag": tag,
                       "destinations": [str(f.downloads / f"{TITLES['gated']}.{tag}.mp4.part")]})
        (f.app_data / "resumable.json").write_text(json.dumps(stored))
        (f.downloads / (TITLES["gated"] + ".mp4")).write_bytes(b"whole")
        app = f.start()
        app.wait_for(lambda: TITLES["quick"] in (app.text_of(".resumable") or ""), what="the resumable banner")
        self.assertNotIn(TITLES["gated"], app.text_of(".resumable"))
        app.wait_for(lambda: [j["id"] for j in f.resumable()] == ["job-quick", "job-second"],
                     what="the finished job gone from the store")
        # The same link again from its card, into the job's folder: the download takes the job over.
        f.paste(f.link("quick"))
        f.wait_card(TITLES["quick"])
        app.press("Скачать")
        app.wait_for(lambda: TITLES["quick"] not in (app.text_of(".resumable") or ""), timeout=30,
                     what="the taken-over job gone from the banner")
        f.wait_status("готово", timeout=90)
        # The other stored job is still offered, and its «Продолжить» is the only one there.
        self.assertIn(TITLES["second"], app.text_of(".resumable"))
        self.assertEqual(app.run("return document.querySelectorAll('.resumable li').length"), 1)
        self.assertEqual(f.files(), sorted([TITLES["gated"] + ".mp4", TITLES["quick"] + ".mp4"]))
        self.assertEqual((f.downloads / (TITLES["gated"] + ".mp4")).read_bytes(), b"whole")
        self.assertEqual([j["id"] for j in f.resumable()], ["job-second"])


if __name__ == "__main__":
    unittest.main()
