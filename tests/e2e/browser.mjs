// Launches Debian's Chromium through playwright-core.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.BW_CHROMIUM || '/usr/bin/chromium';

export function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

/** Collects page errors and console errors so that tests can assert there were none. */
export function watchErrors(page, ignore = []) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (ignore.some((re) => re.test(text))) return;
    errors.push(`console: ${text}`);
  });
  return errors;
}
