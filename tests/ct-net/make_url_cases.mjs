// Makes url_cases.json, the reference table of the URL parser and form codec tests, from
// Node's URL and URLSearchParams (Node 18.17 or later, whose URL is built on ada). Run once by
// hand when a case is added:  node tests/ct-net/make_url_cases.mjs > tests/ct-net/url_cases.json
// Neither the build nor CI runs Node; the table is checked in.
//
// A case with `refused_here` is one where Node accepts a host that libidn2 refuses (IDNA2008's
// hyphen rules, symbols, DNS label lengths): the parser refuses those on purpose, and the table
// keeps Node's answer beside the reason. A case with `differs_here` is one where Node's URL
// strays from the URL Standard itself ("/.." at the end of a non-special path leaves the path
// "/", not empty): the parser follows the standard, and the table gives its href.

const urlCases = [
  // Normal forms of scheme, host, port and path.
  ['HTTPS://IDP'],
  ['http://localhost:8765'],
  ['https://idp:443/x'],
  ['https://API.Example.com'],
  ['  https://a.example.com:443/v1/x?y=1#frag \n'],
  ['HTTPS:\\\\a.example.com\\v1\\..\\v2/./c'],
  ['https:\\\\idp\\token'],
  ['https:h.example'],
  ['https://id\tp/to\nken\r'],
  ['https://a.example.com:8443/'],
  ['https://a.example.com:/p'],
  ['https://idp./'],
  ['https://a_b.example/'],
  ['https://-x.example/'],
  ['https://ab--c.example/'],
  ['https://' + 'a'.repeat(70) + '.example/'],
  ['http://a:80/'],
  ['http://a:00080/b'],
  ['ws://a:80/'],
  ['wss://a:443'],
  ['ftp://a:21/'],
  ['http://a:0/'],
  ['https://a:443x/'],
  ['http://a:99999999999999999999/'],
  ['https://a.com:65536/'],
  ['https://a.com:65535/'],
  ['https://a.com:1x/'],
  ['https://a:b:c/'],
  ['https://:443/'],

  // User info.
  ['https://:@idp/'],
  ['https://:pw@idp/'],
  ['https://user@idp/'],
  ['https://us er:p@ss:w@idp/'],
  ['https://a@b@c/'],
  ['https://u;=[]|@idp/'],
  ['https://user@/x'],
  ['https://^`{}@idp/'],

  // Paths, queries and fragments with their encode sets.
  ['https://idp/a b?c d#e f'],
  ["https://idp?x='y'"],
  ['https://exa%6Dple.com/a b'],
  ['https://h.example/%2e%2E/x/./'],
  ['https://h.example/é?q="\''],
  ['https://a/b/../../../c'],
  ['https://a/%2E%2e/x/%2e'],
  ['https://a/x/..'],
  ['https://a/^`{}|<>"'],
  ['https://a/?^`{}|<>"#'],
  ['https://a/#`x y<>"\'#{}'],
  ['http://a/b?c#d#e'],
  ['https://a/x?'],
  ['https://a/x#'],
  ['https://a/\u0001\u007f\u00a0'],
  ['https://a/%zz%4'],

  // IPv4 in all its forms.
  ['https://0x7f.1/'],
  ['https://１２７.０.０.１/'],
  ['http://0300.0250.1.1/'],
  ['http://3232235777/'],
  ['http://0xC0.0xA8.0x101/'],
  ['http://192.168.1/'],
  ['http://1.2.3.4./'],
  ['http://0x/'],
  ['http://4294967295/'],
  ['http://4294967296/'],
  ['https://1.2.3.4.5/'],
  ['https://999999999999/'],
  ['https://1.2.3.256/'],
  ['https://09.1/'],
  ['http://1..2/'],
  ['http://foo.0x/'],
  ['http://a.1/'],
  ['http://1.a/'],
  ['https://1234567890123z/'],
  ['https://0x1234567890123z/'],

  // IPv6.
  ['https://[0:0:0:0:0:0:0:1]:443/a'],
  ['https://[0:0::1]/'],
  ['https://[2001:db8:0:0:1:0:0:1]/'],
  ['http://[::ffff:1.2.3.4]/'],
  ['http://[1:0:0:2::3:0]/'],
  ['http://[::]/'],
  ['http://[A:B::C]:8080/'],
  ['http://[1:2:3:4:5:6:7:8:9]/'],
  ['http://[1::2::3]/'],
  ['http://[::1.2.3.04]/'],
  ['http://[::1.2.3]/'],
  ['http://[0000:0000::00001]/'],
  ['http://[::1]x/'],
  ['https://[::1/'],
  ['https://[::g]/'],
  ['https://[::1\u0000x]/'],
  ['https://[::1 ]/'],
  ['https://[1:2:3:4:5:6:1.2.3.4]/'],
  ['https://[1:2:3:4:5:6:7:1.2.3.4]/'],

  // Domains beyond ASCII and "xn--" labels.
  ['https://bücher.example/t'],
  ['https://bücher.example/'],
  ['https://BÜCHER.example/'],
  ['https://%62%C3%BCcher.example/'],
  ['https://faß.de/'],
  ['https://xn--bcher-kva.example/'],
  ['https://XN--BCHER-KVA.example/'],
  ['https://ü。example/'],
  ['https://xn--a.example/'],
  ['https://xn--.example/'],
  ['https://%ff.example/'],
  ['https://ü%00x.example/'],
  ['https://ü%2Fx.example/'],
  ['https://ü x.example/'],
  ['https://a\u200Db.example/'],
  ['https://☃.example/', 'libidn2 refuses symbols (IDNA2008)'],
  ['https://xn--n3h.example/', 'libidn2 refuses symbols (IDNA2008)'],
  ['https://-ü.example/', 'libidn2 refuses a hyphen first or last in a label'],
  ['https://üb--c.example/', 'libidn2 refuses hyphens in the third and fourth places'],
  ['https://-x.xn--bcher-kva.example/', 'libidn2 judges every label of a host it sees'],
  ['https://ü.' + 'a'.repeat(70) + '.example/', 'libidn2 refuses labels longer than 63 bytes'],

  // Forbidden host code points.
  ['https://ex%00ample.com/'],
  ['https://a b.com/'],
  ['https://a%2fb.com/'],
  ['https://a%7Cb/'],
  ['https://a^b/'],
  ['https://a%25b/'],
  ['https://a<b/'],

  // Non-special schemes: authority with an opaque host, or an opaque path.
  ['otpauth://totp/ACME Co:alice?secret=X'],
  ['OTPAUTH://TOTP/A:b'],
  ['otpauth://totp/Example%3Aalice%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Ex+ample'],
  ['otpauth://hotp/x?secret=X'],
  ['otpauth:/totp/x'],
  ['foo://Host.Example:99/p?q=\'x\'#f'],
  ['foo://ho%st/'],
  ['foo://a b/'],
  ['foo://:1/'],
  ['foo://ñ/'],
  ['foo://\u001f!/'],
  ['foo:///x'],
  ['foo:/x'],
  ['foo://'],
  ['foo://h'],
  ['web+x:/..//p'],
  ['foo://h/a/./b/../c'],
  ['foo:/a/..'],
  ['sc:/..', { href: 'sc:/', why: 'a final ".." keeps the root segment' }],
  ['sc://h/..', { href: 'sc://h/', why: 'a final ".." keeps the root segment' }],
  ['mailto:someone@example.com'],
  ['mailto:a b?c d#e f'],
  ['urn:ietf:rfc:2648'],
  ['javascript:alert(1)'],
  ['data:text/plain,hi there'],
  ['sc:a b #x'],
  ['sc:é\u0001'],

  // file URLs.
  ['file:///C:/x/../..'],
  ['file://localhost/etc/passwd'],
  ['file://host/x'],
  ['file:c:\\x'],
  ['FILE:/x'],
  ['file://[::1]/'],
  ['file:///tmp/a b'],

  // Not absolute URLs.
  ['not a url'],
  [''],
  ['/relative'],
  ['example.com/x'],
  ['1https://a.com'],
  ['https://'],
  ['http://'],
  ['https:///'],
  [':x'],
];

const formParseCases = [
  'a=1+2&b=%zz&a=3&c',
  '',
  '&&',
  '=x',
  'a==b',
  '%C3%A9=%E9',
  'a%2Bb=c%20d',
  '+=+',
  'x=%F0%9F%98%80&y=%F0%9F',
  'secret=JBSWY3DPEHPK3PXP&issuer=ACME%20Co',
];

const formSerializeCases = [
  [['v', 'a b&c']],
  [['~*-._é', '']],
  [['a', '1'], ['b', 'é ~!\'()'], ['c&=', '%+']],
  [],
];

const components = (u) => ({
  href: u.href,
  protocol: u.protocol,
  username: u.username,
  password: u.password,
  hostname: u.hostname,
  port: u.port,
  pathname: u.pathname,
  search: u.search,
  hash: u.hash,
});

const url = urlCases.map(([input, note]) => {
  let parsed = null;
  try {
    parsed = new URL(input);
  } catch {
    parsed = null;
  }
  const entry = { input };
  if (parsed === null) entry.failure = true;
  else Object.assign(entry, components(parsed));
  if (typeof note === 'string') {
    if (parsed === null) throw new Error(`Node refuses ${input}: no difference to record`);
    entry.refused_here = note;
  } else if (note !== undefined) {
    if (parsed === null || parsed.href === note.href) throw new Error(`Node agrees on ${input}`);
    entry.differs_here = note;
  }
  return entry;
});

const form_parse = formParseCases.map((input) => ({
  input,
  pairs: [...new URLSearchParams(input)],
}));

const form_serialize = formSerializeCases.map((pairs) => ({
  pairs,
  output: new URLSearchParams(pairs).toString(),
}));

process.stdout.write(
  JSON.stringify({ made_by: 'make_url_cases.mjs', node: process.version, ada: process.versions.ada, url, form_parse, form_serialize }, null, 1) +
    '\n',
);
