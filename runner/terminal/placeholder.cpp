namespace runner::terminal {}
