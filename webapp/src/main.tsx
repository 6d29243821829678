import { render } from 'preact';
import { App } from './app';
import './style.css';

const root = document.getElementById('app')!;
root.textContent = ''; // the page's own "Loading…" line
render(<App />, root);
