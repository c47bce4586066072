// The welcome window's logo: an arrow pointer with a face, a pointed hat with
// a star and two sparkles, as one SVG image carried in the script.
const SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="56 28 432 480" width="432" height="480">
<g transform="translate(272 268) scale(0.9) translate(-272 -268)">
<path d="M196 150 L196 420 L258 362 L300 456 L346 436 L304 344 L388 338 Z" fill="#fff" stroke="#241a3a" stroke-width="22" stroke-linejoin="round" paint-order="stroke"/>
<ellipse cx="236" cy="290" rx="7.5" ry="11" fill="#241a3a"/>
<ellipse cx="280" cy="290" rx="7.5" ry="11" fill="#241a3a"/>
<path d="M232 322 Q258 344 284 322" fill="none" stroke="#241a3a" stroke-width="14" stroke-linecap="round"/>
<g transform="rotate(-26 196 150)">
<path d="M150 150 L196 40 L242 150 Z" fill="#6d58e8" stroke="#241a3a" stroke-width="18" stroke-linejoin="round"/>
<path d="M196 92 L202 108 L218 114 L202 120 L196 136 L190 120 L174 114 L190 108 Z" fill="#ffd23f"/>
</g>
</g>
<path d="M420 150 L428 176 L454 184 L428 192 L420 218 L412 192 L386 184 L412 176 Z" fill="#fff3c4"/>
<path d="M448 250 L453 266 L469 271 L453 276 L448 292 L443 276 L427 271 L443 266 Z" fill="#fff3c4"/>
</svg>`;

export const LOGO_URL = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(SVG)}`;
