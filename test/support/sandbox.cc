// Placeholder replaced by the sandbox runner.
