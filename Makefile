# The two commands of the README, plus the benchmark and fuzz runners.
.PHONY: run test bench fuzz deps
run:
	@scripts/run.sh
test:
	@scripts/test.sh
bench:
	@scripts/bench.sh
fuzz:
	@scripts/fuzz.sh
deps:
	@scripts/deps.sh
