import { expect, test } from 'vitest';
import { safe_href } from '../../src/rules/links';

test.each<[string, string]>([
  ['https://quorvantis.ai/device?code=1', 'https://quorvantis.ai/device?code=1'],
  ['http://127.0.0.1:8100/', 'http://127.0.0.1:8100/'],
  ['javascript:alert(1)', '#'],
  [' JavaScript:alert(1)', '#'],
  ['data:text/html,<b>x</b>', '#'],
  ['file:///C:/Windows', '#'],
  ['not an address', '#'],
])('%s', (address, href) => {
  expect(safe_href(address)).toBe(href);
});
