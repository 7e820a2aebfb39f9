// Entry of the setup page. The view is fixed at load: a later change of the fragment changes nothing.

import '@fontsource-variable/inter';
import './styles/app.css';
import { render } from 'preact';
import { App } from './app';
import { bridge } from './bridge';
import { view_for_fragment } from './rules/view';

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root for the window to render into.');
render(<App ipc={bridge} view={view_for_fragment(window.location.hash)} />, root);
