// Outside addresses as the page may put them into a link.

/** Only an http(s) address may stand in a link itself; anything else becomes "#". */
export function safe_href(address: string): string {
  try {
    const url = new URL(address);
    return url.protocol === 'http:' || url.protocol === 'https:' ? address : '#';
  } catch {
    return '#';
  }
}
