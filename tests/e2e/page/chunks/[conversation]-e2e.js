// A route chunk named after a route parameter; found through its percent-encoded path.
window.__qvChunk = 'bracketed chunk';
