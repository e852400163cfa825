module finisher/bindings/round

go 1.19

require finisher/kit v1.0.0

replace finisher/kit => ../../../packages/go
