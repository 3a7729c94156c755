"""Input in the real window as a hurried person gives it: double-clicks (two clicks of the real
pointer about 80 ms apart at one point), typing while the queue starts its next item, a link while a
fetch loads, a row taken out while its fetch runs. A click means what the user saw when they aimed
it, and no keystroke or link is lost."""
import json
import unittest

from flows import TITLES, Flow

# A link whose metadata fetch waits, once yt-dlp has half of its page, for the gate "h".
HELD = "https://www.youtube.com/watch?v=kxheld_____"
QUEUE_ROWS = ".queue-panel .queue-url"


def hold_fetches(f, gate="h"):
    links = json.loads(f.map_file.read_text())
    links[HELD] = f.media.url(f"gate/{gate}/second.html")
    f.map_file.write_text(json.dumps(links))


def fetch_held(f, gate="h"):
    """The held link's fetch has reached the media server: it runs and waits for the gate."""
    f.app.wait_for(lambda: any(f"/gate/{gate}/second.html" in r for r in f.media.requests()), timeout=30,
                   what="the held fetch under way")


def stored_queue(*urls):
    return json.dumps([{"id": f"{1700000000000 + i}-q{i}", "url": u, "addedAt": 1700000000000 + i}
                       for i, u in enumerate(urls)])


class DoubleClicks(unittest.TestCase):
    def setUp(self):
        self.f = self.enterContext(Flow())
        self.app = self.f.app

    def double_click(self, element_id):
        self.app.wd.clicks_at(element_id, count=2, gap_ms=80)

    def alerts(self):
        return self.app.run("return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText)")

    def test_find_shows_the_video(self):
        f, app = self.f, self.app
        app.type_into("input.url-input", f.link("quick"))
        self.double_click(app.enabled_button("Найти"))
        f.wait_card(TITLES["quick"])
        self.assertEqual(self.alerts(), [])

    def test_add_all_shows_the_first_link_and_queues_the_second(self):
        f, app = self.f, self.app
        app.press("Пачка")
        app.type_into("textarea.url-input", f.link("quick") + " " + f.link("second"))
        self.double_click(app.enabled_button("Добавить все"))
        f.wait_card(TITLES["quick"])
        self.assertEqual(app.run(f"return [...document.querySelectorAll('{QUEUE_ROWS}')].map(e => e.textContent)"),
                         [f.link("second")])

    def test_remove_takes_out_one_row(self):
        f, app = self.f, self.app
        links = [f.link("quick"), f.link("second"), f.link("gated")]
        app.seed_storage({"kx-last-dir": str(f.downloads), "kx-queue-v1": stored_queue(*links)})
        first = app.wait_for(lambda: app.element(
            "return document.querySelector('.queue-panel button[aria-label=\"Убрать из очереди\"]')"), what="the queue")
        app.wait_for(lambda: app.settled(first), what="the queue settled")
        self.double_click(first)
        app.wait_for(lambda: app.text_of(".queue-title") == "В очереди: 2 · ожидают запуска", what="one row gone")
        self.assertEqual(app.run(f"return [...document.querySelectorAll('{QUEUE_ROWS}')].map(e => e.textContent)"),
                         links[1:])


class ResumeDoubleClick(unittest.TestCase):
    def test_continue_resumes_one_job_and_refuses_nothing(self):
        f = Flow()
        self.addCleanup(f.close)
        jobs = [{"id": f"job-{n}", "url": f.link(n), "format_id": "bv*+ba/b", "output_dir": str(f.downloads),
                 "is_audio_only": False, "download_playlist": False, "subtitles_langs": "", "title": TITLES[n],
                 "last_destination": None, "destinations": [], "created_at": 1700000000} for n in ("quick", "second")]
        (f.app_data / "resumable.json").write_text(json.dumps(jobs))
        app = f.start()
        button = app.enabled_button("Продолжить", within=".resumable")
        app.wd.clicks_at(button, count=2, gap_ms=80)
        f.wait_status("готово")
        self.assertEqual(app.text_of(".download-card .dl-title"), TITLES["quick"])
        self.assertEqual(app.run("return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText)"), [])
        self.assertIn(TITLES["second"], app.text_of(".resumable"))
        self.assertEqual([j["id"] for j in f.resumable()], ["job-second"])


class QueueLeavesInputAlone(unittest.TestCase):
    def test_typing_while_the_queue_fetches_its_next_item_is_kept_and_queued(self):
        with Flow() as f:
            app = f.app
            hold_fetches(f)
            f.start_held_download()
            app.run("document.querySelector('input.url-input').select()")
            app.type_into("input.url-input", HELD)
            app.press("В очередь")
            app.wait_for(lambda: app.text_of(".queue-title") == "В очереди: 1", what="the held link queued")
            f.media.open_gate()
            # The first download ends and the queue asks for the held link's metadata.
            fetch_held(f)
            typed = f.link("quick")
            app.run("document.querySelector('input.url-input').select()")
            app.type_into("input.url-input", typed)
            self.assertEqual(app.run("return document.querySelector('input.url-input').value"), typed)
            self.assertEqual(app.text_of(".btn-main").strip(), "В очередь")
            app.press("В очередь")
            app.wait_for(lambda: app.text_of(".queue-title") == "В очереди: 2", what="the typed link queued")
            f.media.open_gate("h")
            app.wait_for(lambda: [e["title"] for e in f.history()] == [TITLES["quick"], TITLES["second"], TITLES["gated"]],
                         timeout=120, what="all three downloads in the history")
            self.assertEqual(app.run("return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText)"), [])

    def test_removing_the_item_being_fetched_moves_the_queue_on(self):
        with Flow() as f:
            app = f.app
            hold_fetches(f)
            app.seed_storage({"kx-last-dir": str(f.downloads), "kx-queue-v1": stored_queue(HELD, f.link("quick"))})
            app.press("Запустить")
            fetch_held(f)
            app.wd.click(app.wait_for(lambda: app.element(
                "return document.querySelector('.queue-panel button[aria-label=\"Убрать из очереди\"]')"),
                what="the first row"))
            app.wait_for(lambda: [e["title"] for e in f.history()] == [TITLES["quick"]], timeout=90,
                         what="the next item downloaded")
            self.assertIsNone(app.text_of(".queue-panel"))
            self.assertEqual(app.run("return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText)"), [])

    def test_a_dropped_link_replaces_the_users_own_fetch(self):
        with Flow() as f:
            app = f.app
            hold_fetches(f)
            f.paste(HELD)
            fetch_held(f)
            # What a drop of a link from another window hands the page.
            app.run("""const dt = new DataTransfer(); dt.setData('text/plain', arguments[0]);
                       document.querySelector('.app').dispatchEvent(new DragEvent('drop', {bubbles: true, dataTransfer: dt}));""",
                    f.link("quick"))
            f.wait_card(TITLES["quick"])
            self.assertIsNone(app.text_of(".queue-panel"))
            self.assertEqual(app.run("return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText)"), [])


if __name__ == "__main__":
    unittest.main()
