import { describe, expect, it } from 'vitest';
import { detectSite, extractLinks, fieldLinks, oneLine } from '../src/links';

describe('detectSite', () => {
  it.each([
    ['https://youtu.be/', null],
    ['https://youtu.be/abc', 'youtube'],
    ['https://www.youtube.com/watch?list=PL1', null],
    ['https://www.youtube.com/watch?v=abc', 'youtube'],
    ['https://www.youtube.com/watch/?v=abc', null],
    ['https://youtube.com/shorts/abc', 'youtube'],
    ['https://m.youtube.com/live/x_y-z', 'youtube'],
    ['https://www.youtube-nocookie.com/embed/abc', 'youtube'],
    ['https://music.youtube.com/channel/abc', null],
    ['https://vimeo.com/channels/staffpicks/123456', 'vimeo'],
    ['https://player.vimeo.com/video/42', 'vimeo'],
    ['https://vimeo.com/about', null],
    ['https://vimeo.com/12ab', null],
    ['https://rutube.ru/video/abc123/', 'rutube'],
    ['https://rutube.ru/play/embed/abc', 'rutube'],
    ['https://rutube.ru/feeds/x', null],
    ['https://vk.com/video-1_2', 'vk'],
    ['https://vkvideo.ru/clip-5_6', 'vk'],
    ['https://vk.com/wall-1', null],
    ['ftp://youtube.com/watch?v=abc', null],
    ['HTTPS://WWW.YOUTUBE.COM/watch?v=abc', 'youtube'],
    ['  https://youtu.be/abc  ', 'youtube'],
    ['https://example.com/watch?v=abc', null],
    ['not a link', null],
  ])('%s → %s', (url, site) => {
    expect(detectSite(url)).toBe(site);
  });
});

describe('extractLinks', () => {
  it.each([
    ['', []],
    ['see (https://youtu.be/abc).', ['https://youtu.be/abc']],
    ['https://youtu.be/abc https://youtu.be/abc', ['https://youtu.be/abc']],
    ['https://youtu.be/abc\nhttps://youtu.be/abc?t=1', ['https://youtu.be/abc', 'https://youtu.be/abc?t=1']],
    ['<"https://vk.com/video1_2">, https://example.com/x https://vimeo.com/9!', ['https://vk.com/video1_2', 'https://vimeo.com/9']],
    ['text without links', []],
  ])('%j', (text, links) => {
    expect(extractLinks(text)).toEqual(links);
  });
});

describe('fieldLinks: what the one-line link field holds', () => {
  const A = 'https://www.youtube.com/watch?v=aaa';
  const B = 'https://youtu.be/bbb';
  const C = 'https://vimeo.com/123';
  it.each([
    ['one link', `  ${A}  `, [A]],
    ['four links pasted one a line, joined by spaces', `${A} ${B} ${C} https://vk.com/video-1_2`, [A, B, C, 'https://vk.com/video-1_2']],
    // A URL parser takes this as one YouTube link whose v is "aaa https://..."; it is no link.
    ['a link and words', `${A} и ещё`, []],
    ['the same link twice', `${A} ${A}`, []],
    ['an unsupported link', 'https://example.com/x', []],
    ['words only', 'просто текст', []],
    ['nothing', '   ', []],
  ])('%s', (_name, text, links) => {
    expect(fieldLinks(text)).toEqual(links);
  });

  it('a pasted text keeps its links apart on one line', () => {
    expect(oneLine(`${A}\r\n${B}\n\n  ${C}\n`)).toBe(`${A} ${B} ${C}`);
  });
});
