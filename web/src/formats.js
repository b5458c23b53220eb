// Display and normalisation of telephone numbers and times. Pure functions: no page state.

// "+1" and ten digits is shown in the North American form; anything else is shown as given.
export function formatUsNumber(number) {
  const m = /^\+1(\d{3})(\d{3})(\d{4})$/.exec(String(number ?? ''));
  return m ? `(${m[1]}) ${m[2]}-${m[3]}` : number;
}

// The E.164 form used for texting, or null when the input cannot be read as one.
export function toE164(input) {
  const trimmed = String(input ?? '').trim();
  const digits = trimmed.replace(/[^0-9]/g, '');
  if (trimmed.startsWith('+')) {
    return digits.length >= 8 && digits.length <= 15 ? `+${digits}` : null;
  }
  if (digits.length === 10) return `+1${digits}`;
  if (digits.length === 11 && digits[0] === '1') return `+${digits}`;
  return null;
}

function sameLocalDate(a, b) {
  return (
    a.getFullYear() === b.getFullYear() &&
    a.getMonth() === b.getMonth() &&
    a.getDate() === b.getDate()
  );
}

// Time of day for today's texts, month and day for older ones. `now` and `locale` exist so the
// result can be checked against a fixed clock and language.
export function formatSmsTime(time, now = new Date(), locale = undefined) {
  if (time === undefined || time === null || time === '') return '';
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return '';
  if (sameLocalDate(date, now)) {
    return date.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  }
  return date.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// 0:05, 12:34, 1:02:05.
export function formatDuration(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${twoDigits(m)}:${twoDigits(s)}` : `${m}:${twoDigits(s)}`;
}

// The name texting shows for a number: the first contact whose number is the same text, or whose
// number has the same E.164 form. Both tests are made on each contact in list order.
export function contactNameForTexting(contacts, number) {
  const e164 = toE164(number);
  for (const contact of contacts ?? []) {
    if (!contact || typeof contact.number !== 'string') continue;
    if (contact.number === number || (e164 !== null && toE164(contact.number) === e164)) {
      return contact.name;
    }
  }
  return null;
}
