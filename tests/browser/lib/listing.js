// The exact HTML listing the server writes for a directory whose entries are
// plain ASCII names (no character needs escaping), in sorted order.
export function expectedListing(displayNames) {
  const sorted = [...displayNames].sort((a, b) => Buffer.compare(Buffer.from(a.replace(/\/$/, '')), Buffer.from(b.replace(/\/$/, ''))));
  return (
    '<!doctype html>\n' +
    '<meta name="viewport" content="width=device-width">\n' +
    '<pre>\n' +
    sorted.map((name) => `<a href="${name}">${name}</a>\n`).join('') +
    '</pre>\n'
  );
}
