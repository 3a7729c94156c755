"""The queue's own work in the real window never takes the link field or the user's button away:
typing while the queue fetches its next item keeps every character and the link is queued; a row
taken out while its fetch runs lets the queue go on."""
import unittest

from flows import HELD, TITLES, Flow


class QueueLeavesInputAlone(unittest.TestCase):
    def test_typing_while_the_queue_fetches_its_next_item_is_kept_and_queued(self):
        with Flow() as f:
            app = f.app
            f.hold_fetches()
            f.start_held_download()
            app.run("document.querySelector('input.url-input').select()")
            app.type_into("input.url-input", HELD)
            app.press("В очередь")
            app.wait_for(lambda: app.text_of(".queue-title") == "В очереди: 1", what="the held link queued")
            f.media.open_gate()
            # The first download ends and the queue asks for the held link's metadata.
            f.fetch_held()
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
            self.assertEqual(f.alerts(), [])

    def test_removing_the_item_being_fetched_moves_the_queue_on(self):
        with Flow() as f:
            app = f.app
            f.hold_fetches()
            f.seed_queue(HELD, f.link("quick"))
            app.press("Запустить", timeout=60)  # the page starts first, slowly on a busy machine
            f.fetch_held()
            app.press_css(".queue-panel button[aria-label='Убрать из очереди']")
            app.wait_for(lambda: [e["title"] for e in f.history()] == [TITLES["quick"]], timeout=90,
                         what="the next item downloaded")
            self.assertIsNone(app.text_of(".queue-panel"))
            self.assertEqual(f.alerts(), [])


if __name__ == "__main__":
    unittest.main()
