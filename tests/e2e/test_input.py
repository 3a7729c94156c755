"""Double-clicks in the real window: two clicks of the real pointer about 80 ms apart at one point.
A click means what the user saw when they aimed it, so the second one never takes the meaning the
first gave the control, or the row that slid under the pointer. A link given while the user's own
fetch loads replaces it."""
import unittest

from flows import HELD, TITLES, Flow


class DoubleClicks(unittest.TestCase):
    def setUp(self):
        self.f = self.enterContext(Flow())
        self.app = self.f.app

    def double_click(self, element_id):
        self.app.clicks_at(element_id, count=2, gap_ms=80)

    def test_find_shows_the_video(self):
        f, app = self.f, self.app
        app.type_into("input.url-input", f.link("quick"))
        self.double_click(app.enabled_button("Найти"))
        f.wait_card(TITLES["quick"])
        self.assertEqual(f.alerts(), [])

    def test_add_all_shows_the_first_link_and_queues_the_second(self):
        f, app = self.f, self.app
        app.press("Пачка")
        app.type_into("textarea.url-input", f.link("quick") + " " + f.link("second"))
        self.double_click(app.enabled_button("Добавить все"))
        f.wait_card(TITLES["quick"])
        self.assertEqual(f.queue_rows(), [f.link("second")])

    def test_remove_takes_out_one_row(self):
        f, app = self.f, self.app
        links = [f.link("quick"), f.link("second"), f.link("gated")]
        f.seed_queue(*links)
        first = app.wait_for(lambda: (el := app.element(
            "return document.querySelector('.queue-panel button[aria-label=\"Убрать из очереди\"]')")) and
            app.settled(el) and el, what="the queue")
        self.double_click(first)
        app.wait_for(lambda: app.text_of(".queue-title") == "В очереди: 2 · ожидают запуска", what="one row gone")
        self.assertEqual(f.queue_rows(), links[1:])


class NewestLinkWins(unittest.TestCase):
    def test_a_dropped_link_replaces_the_users_own_fetch(self):
        with Flow() as f:
            app = f.app
            f.hold_fetches()
            f.paste(HELD)
            f.fetch_held()
            # What a drop of a link from another window hands the page.
            app.run("""const dt = new DataTransfer(); dt.setData('text/plain', arguments[0]);
                       document.querySelector('.app').dispatchEvent(new DragEvent('drop', {bubbles: true, dataTransfer: dt}));""",
                    f.link("quick"))
            f.wait_card(TITLES["quick"])
            self.assertIsNone(app.text_of(".queue-panel"))
            self.assertEqual(f.alerts(), [])



class ResumeDoubleClick(unittest.TestCase):
    def test_continue_resumes_one_job_and_refuses_nothing(self):
        f = Flow()
        self.addCleanup(f.close)
        f.seed_resumable("quick", "second")
        app = f.start()
        app.clicks_at(app.enabled_button("Продолжить", within=".resumable"), count=2, gap_ms=80)
        f.wait_status("готово")
        self.assertEqual(app.text_of(".download-card .dl-title"), TITLES["quick"])
        self.assertEqual(f.alerts(), [])
        self.assertIn(TITLES["second"], app.text_of(".resumable"))
        self.assertEqual([j["id"] for j in f.resumable()], ["job-second"])


if __name__ == "__main__":
    unittest.main()
