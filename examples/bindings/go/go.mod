module finisher/bindings/round

go 1.19
