// The two web fonts that every window uses, served from the page's own
// assets: Space Grotesk (400, 500, 600) for text, JetBrains Mono (400, 500)
// for code. Each weight brings its subsets' faces with unicode ranges, so a
// window downloads only the files whose characters it shows.
import '@fontsource/space-grotesk/400.css';
import '@fontsource/space-grotesk/500.css';
import '@fontsource/space-grotesk/600.css';
import '@fontsource/jetbrains-mono/400.css';
import '@fontsource/jetbrains-mono/500.css';
