"""How the video card looks in the real window on Linux, measured on its pixels and boxes: the
subtitle-language list is readable, and the check mark of a chosen quality leaves its name clear."""
import struct
import unittest
import zlib

from flows import Flow


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, as the driver's screenshots are."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, color, _, _, interlace = header
    assert depth == 8 and color in (2, 6) and not interlace, header
    step = 4 if color == 6 else 3
    raw, stride, rows, prev = zlib.decompress(b"".join(chunks)), width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = prev[i], prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


class CardLook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.flow = cls.enterClassContext(Flow())
        cls.app = cls.flow.app
        cls.flow.paste(cls.flow.link("quick"))
        cls.flow.wait_card("Тестовое видео")

    def box(self, script, *args):
        return self.app.run(f"const r = ({script}).getBoundingClientRect();"
                            "return [r.left, r.top, r.right, r.bottom].map(v => v * devicePixelRatio)", *args)

    def test_subtitle_languages_are_readable(self):
        app = self.app
        app.run("document.querySelector('.extra-row label.check input').click()")
        app.wait_for(lambda: app.run("return !!document.querySelector('select.select-sm')"), what="the language list")
        left, top, right, bottom = (round(v) for v in self.box("document.querySelector('select.select-sm')"))
        shot = self.flow.work / "look.png"
        app.screenshot(shot)
        _, _, rows = png_pixels(shot.read_bytes())
        # The chosen language's text, left of the arrow.
        inside = [rows[y][x] for y in range(top + 3, bottom - 3) for x in range(left + 3, left + (right - left) * 3 // 5)]
        # The box's own colour is the commonest; the text is what stands out most from it.
        ground = max(set(inside), key=inside.count)
        text = max(inside, key=lambda c: contrast(c, ground))
        self.assertGreaterEqual(contrast(text, ground), 4.5, f"text {text} on {ground}")

    def test_the_check_mark_leaves_the_chosen_name_clear(self):
        app = self.app
        app.press("Аудио 1")
        app.press_css(".format-btn.audio")
        app.wait_for(lambda: app.run("return !!document.querySelector('.format-btn.audio.selected')"), what="MP3 chosen")
        self.assertEqual(app.text_of(".format-btn.selected .format-label"), "Только аудио (MP3)")
        check = self.box("document.querySelector('.format-btn.selected .format-check')")
        words = app.run("""const range = document.createRange();
            range.selectNodeContents(document.querySelector('.format-btn.selected .format-label'));
            return [...range.getClientRects()].map(r => [r.left, r.top, r.right, r.bottom].map(v => v * devicePixelRatio))""")
        self.assertTrue(words)
        for w in words:
            overlap = min(w[2], check[2]) > max(w[0], check[0]) and min(w[3], check[3]) > max(w[1], check[1])
            self.assertFalse(overlap, f"the name's line {w} under the check mark {check}")


if __name__ == "__main__":
    unittest.main()
