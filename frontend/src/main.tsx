import { render } from "preact";
import "./style.css";
import { apiClient, demoClient } from "./client";
import { readFlags } from "./flags";
import { App } from "./ui/app";

const flags = readFlags();
const notice = document.getElementById("vorn-unsupported");
if (notice && notice.parentNode) notice.parentNode.removeChild(notice);
const root = document.getElementById("app");
if (root) render(<App client={flags.backend ? apiClient() : demoClient()} flags={flags} />, root);
